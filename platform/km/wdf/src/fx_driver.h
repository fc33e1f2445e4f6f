// The framework driver object: one per DRIVER_OBJECT, created by WdfDriverCreate in DriverEntry and
// deleted when the PnP manager unloads the driver (EvtDriverUnload, then the object's clean-up).
#pragma once

#include <string>

#include "fx_object.h"

namespace fx {

class Driver : public Object {
  public:
    Driver(PDRIVER_OBJECT wdm, PCUNICODE_STRING registryPath, const WDF_DRIVER_CONFIG& config);
    ~Driver() override;

    static Driver* FromWdm(PDRIVER_OBJECT wdm);
    // The driver whose module holds a code address, when exactly one loaded driver does.
    static Driver* OfAddress(const void* address);

    PDRIVER_OBJECT wdm() const { return wdm_; }
    const WDF_DRIVER_CONFIG& config() const { return config_; }
    // The driver's service name: the last component of its registry path.
    const std::string& serviceName() const { return service_; }
    PWSTR registryPath() { return registryPath_.data(); }
    ULONG poolTag() const { return poolTag_; }
    // HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<service>
    std::string serviceKeyPath() const;

    // EvtDriverUnload, then deletion of the object and everything parented to it.
    void Unload();

  private:
    PDRIVER_OBJECT wdm_;
    std::u16string registryPath_;
    std::string service_;
    WDF_DRIVER_CONFIG config_;
    ULONG poolTag_;
    const void* moduleBase_ = nullptr;
};

}  // namespace fx
