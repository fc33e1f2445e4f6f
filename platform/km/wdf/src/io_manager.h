// The I/O manager's object namespace: device names ("\Device\X"), symbolic links ("\??\X", also
// written "\DosDevices\X" or "\GLOBAL??\X": one namespace) and device interfaces with their links.
// Opens resolve a name to a device object and go to the top of its stack. Any thread.
#pragma once

#include <wdf.h>

#include <string>
#include <vector>

#include "pnp_device.h"

namespace io {

// Normalises a link name to its "\??\X" form; empty for a name that is not in the links' namespace.
std::u16string NormalizeLink(const std::u16string& name);

NTSTATUS RegisterDeviceName(const std::u16string& name, pnp::DeviceObject* device);
void UnregisterDeviceName(const std::u16string& name);
// An automatic device name ("\Device\NTPNP_PCI0001", "\Device\00000007").
std::u16string AutoDeviceName(const char* prefix);

NTSTATUS CreateSymbolicLink(const std::u16string& link, pnp::DeviceObject* device);
void DeleteSymbolicLink(const std::u16string& link);

// Registers a device interface of a device whose stack has an instance path; returns its link
// ("\??\<instance path with '#'>#{guid}[\reference]"). Interfaces are disabled until enabled.
std::u16string RegisterInterface(const GUID& guid, const std::u16string& reference, pnp::DeviceObject* device,
                                 const std::string& instancePath);
void SetInterfaceEnabled(const std::u16string& link, bool enabled);
void RemoveInterface(const std::u16string& link);
std::vector<std::u16string> EnabledInterfaces(const GUID& guid);

// Resolves a name (device name, link, interface link, "\\.\X" or "\\?\X") to the device object it
// names; nullptr when there is none.
pnp::DeviceObject* Resolve(const std::u16string& name);

// Forgets every name of a device (when it is deleted).
void ForgetDevice(pnp::DeviceObject* device);
// Open files of a device's stack (for exclusive devices).
int OpenCount(pnp::DeviceObject* top);
void Reset();

}  // namespace io
