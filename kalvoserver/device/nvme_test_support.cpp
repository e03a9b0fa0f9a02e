/*
 * Feeds the test machine's NVMe controllers into three hooks: a device provider, a driver
 * catalogue and the controller lookups. The constructor installs them and the destructor takes
 * them out again, so one object spans a test. The callbacks load the machine and its state anew on
 * each call, which lets a driver change written to the state show up in the next enumeration. The
 * provider and the lookups build paths with the same helper, so a path from one matches the
 * interface listed by the other.
 */
#include "device/nvme_test_support.h"

#include <memory>

#include "machine/machine.h"
#include "machine/state.h"
#include "win/device_tree.h"
#include "win/driver_catalogue.h"
#include "win/nvme_drivers.h"
#include "win/text.h"

namespace kalvo::testing {

using namespace win;

namespace {

constexpr GUID kStoragePortClass = make_guid("{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}");
constexpr char16_t kInstancePrefix[] = u"PCI\\VEN_TEST&DEV_NVME\\";

// The driver recorded in the state wins over the one in the machine description, which is just the
// default when the entry has no driver key. The controller's own entry has to exist, as a const
// lookup does not create it.
bool on_product_driver(const nlohmann::json& state, const machine::NvmeController& c) {
  return state["controllers"][c.bdf].value("driver", c.driver) == "kalvo";
}

std::string trim_right(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// Uses the interface path form, with '#' as separator and the class GUID at the end; instance_id
// names the same device with backslashes. Both end up unique through the bdf.
std::string NvmeControllerStandIn::storage_port_path(const std::string& bdf) {
  return "\\\\?\\pci#ven_test&dev_nvme#" + bdf + "#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
}

std::u16string NvmeControllerStandIn::instance_id(const std::string& bdf) {
  return kInstancePrefix + to_utf16(bdf);
}

NvmeControllerStandIn::NvmeControllerStandIn() {
  provider_ = add_device_provider([](std::vector<DeviceNode>& out) {
    const nlohmann::json state = machine::read_state();
    for (const machine::NvmeController& c : machine::load_machine().nvme) {
      const bool product = on_product_driver(state, c);
      DeviceNode node;
      node.instance_id = instance_id(c.bdf);
      node.properties.push_back({DEVPKEY_Device_DriverDesc,
                                 DeviceProperty::string(product ? kProductNvmeDriverDesc : kInboxNvmeDriverDesc)});
      node.properties.push_back(
          {DEVPKEY_Device_DriverInfPath, DeviceProperty::string(product ? u"oem42.inf" : u"stornvme.inf")});
      node.interfaces.push_back({kStoragePortClass, to_utf16(storage_port_path(c.bdf)), true});
      out.push_back(std::move(node));
    }
  });
  DriverCatalogue catalogue = nvme_driver_catalogue(
      [](std::u16string_view id) -> std::optional<std::string> {
        // An id without the prefix belongs to some other device and gets no value. For the rest,
        // what follows the prefix is the bdf, the reverse of instance_id.
        if (!id.starts_with(kInstancePrefix)) return std::nullopt;
        // The length is taken through a string_view because sizeof on the array would also count
        // the terminating zero.
        return to_utf8(id.substr(std::u16string_view(kInstancePrefix).size()));
      },
      {});
  auto all_drivers = catalogue.drivers;
  // The wrapper shares ownership of the options, so omit_product_driver and move_inbox_inf take
  // effect after construction too, and the callback does not depend on the address of this object.
  catalogue.drivers = [all_drivers, options = options_](std::u16string_view id) {
    auto list = all_drivers(id);
    // No list at all is passed on as it is, which stays distinct from a list that became empty
    // through the filter.
    if (!list) return list;
    if (options->omit_product)
      std::erase_if(*list, [](const CompatibleDriver& d) { return nvme_driver_state_name(d) == "kalvo"; });
    for (CompatibleDriver& d : *list)
      if (!options->inbox_inf.empty() && nvme_driver_state_name(d) == "inbox") d.inf_path = options->inbox_inf;
    return list;
  };
  catalogue_ = add_driver_catalogue(catalogue);

  NvmeControllerLookups lookups;
  lookups.list = [](std::set<std::string>& paths, bool product_driver) {
    const nlohmann::json state = machine::read_state();
    for (const machine::NvmeController& c : machine::load_machine().nvme)
      if (on_product_driver(state, c) == product_driver) paths.insert(storage_port_path(c.bdf));
    return 0;
  };
  lookups.devpath_by_nqn = [](const std::string& nqn, std::string& path, bool product_driver) {
    const nlohmann::json state = machine::read_state();
    for (const machine::NvmeController& c : machine::load_machine().nvme) {
      // Both the binding and the name must match. Trailing spaces are cut from the name asked for,
      // since NVMe text fields may come padded; the machine's own name is compared as it stands.
      if (on_product_driver(state, c) != product_driver || machine::controller_nqn(c) != trim_right(nqn)) continue;
      path = storage_port_path(c.bdf);
      return 0;
    }
    return -2;
  };
  // The earlier lookups are kept so that the destructor can put them back.
  previous_ = set_nvme_controller_lookups(lookups);
}

NvmeControllerStandIn::~NvmeControllerStandIn() {
  // Undone in the reverse order of the constructor.
  set_nvme_controller_lookups(previous_);
  remove_driver_catalogue(catalogue_);
  remove_device_provider(provider_);
}

}  // namespace kalvo::testing
