// The USB host: placeholder until the hub is built. Start attaches to nothing; every query reports
// no device.
#include <sim/host/usb_host.h>

namespace sim::host {

class UsbHost::Impl {};

UsbHost::UsbHost() : impl_(std::make_unique<Impl>()) {}
UsbHost::~UsbHost() {
    Stop();
}

void UsbHost::RegisterClassDriver(const std::string& name, const UsbClassMatch& match,
                                  UsbClassDriverFactory factory) {
    (void)name;
    (void)match;
    (void)factory;
}

void UsbHost::Start() {}
void UsbHost::Stop() {}

uint64_t UsbHost::AddUrbObserver(UsbUrbObserver observer) {
    (void)observer;
    return 0;
}
void UsbHost::RemoveUrbObserver(uint64_t cookie) {
    (void)cookie;
}

bool UsbHost::StartCapture(const std::string& path) {
    (void)path;
    return false;
}
void UsbHost::StopCapture() {}

void UsbHost::WaitIdle() {}
std::vector<UsbDeviceInfo> UsbHost::Devices() {
    return {};
}

NTSTATUS UsbHost::SuspendDevice(unsigned bus, unsigned port) {
    (void)bus;
    (void)port;
    return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS UsbHost::ResumeDevice(unsigned bus, unsigned port) {
    (void)bus;
    (void)port;
    return STATUS_NOT_IMPLEMENTED;
}

}  // namespace sim::host
