// The MBIM class driver on the host's USB stack: registered with a UsbHost for MBIM functions (an
// interface association of class 2, subclass 0x0E, protocol 0), each binding runs one MbimClassDriver
// over the function's transfers and unbinds it when the device goes. The observer hears of each
// binding as it is made (bound true, on the device thread, before the start-up has finished: wait with
// WaitUp elsewhere) and as it ends (bound false, after Unbind).
#pragma once

#include <functional>
#include <memory>

#include "sim/host/mbim_class_driver.h"
#include "sim/host/usb_host.h"

namespace sim::host {

using MbimBindingObserver = std::function<void(const std::shared_ptr<MbimClassDriver>& driver, bool bound)>;

void RegisterMbimClassDriver(UsbHost& host, MbimHostOptions options = {}, MbimBindingObserver observer = {});

// The class driver's pipes over one function of the USB stack: control transfers on endpoint 0
// (SET_INTERFACE as the stack's SelectAlternateSetting), data transfers on the function's endpoints.
std::shared_ptr<UsbFunctionPipes> MakeUsbFunctionPipes(UsbFunctionPtr function);

}  // namespace sim::host
