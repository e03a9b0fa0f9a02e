// How libpci reaches PCI configuration space on this host. libpci itself is
// called by the product; only the access method and its parameters are the
// platform's to choose.
#pragma once

struct pci_access;

namespace kalvo::platform {

// Sets the access method (and its parameters) of an access object that
// pci_alloc made. Call before pci_init.
void select_pci_access_method(pci_access* access);

}  // namespace kalvo::platform
