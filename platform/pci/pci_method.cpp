/*
 * Passes libpci's access object on to the simulated machine's tree.
 */
#include "pci/pci_method.h"

#include "machine/pci_tree.h"

namespace kalvo::platform {

void select_pci_access_method(pci_access* access) { machine::select_pci_access_method(access); }

}  // namespace kalvo::platform
