// The class driver's binding to the host's USB stack (see mbim_usb_binding.h). The stack owns each
// transfer's buffer; the driver's buffer is copied in for OUT and out for IN at completion, which
// comes on the device thread.
#include "sim/host/mbim_usb_binding.h"

#include <algorithm>
#include <cstring>

namespace sim::host {

namespace {

// With kSetInterface this picks out the one control request, SET_INTERFACE, that Control turns
// into a call on the function instead of a transfer.
constexpr uint8_t kStandardToInterface = 0x01;
constexpr uint8_t kSetInterface = 0x0B;

// The order of the tests matters: usbd is looked at only after status has failed and is not a
// cancellation, so a cancelled transfer reports kCancelled even if its usbd value says stall.
UsbResult ResultOf(NTSTATUS status, USBD_STATUS usbd) {
    if (NT_SUCCESS(status)) {
        return UsbResult::kSuccess;
    }
    if (status == STATUS_CANCELLED) {
        return UsbResult::kCancelled;
    }
    if (usbd == USBD_STATUS_STALL_PID || usbd == USBD_STATUS_ENDPOINT_HALTED) {
        return UsbResult::kStall;
    }
    return UsbResult::kError;
}

class FunctionPipes : public UsbFunctionPipes {
  public:
    explicit FunctionPipes(UsbFunctionPtr function) : function_(std::move(function)) {}

    void Control(const ControlSetup& setup, uint8_t* data, Completion done) override {
        // wIndex carries the interface number and wValue the alternate setting; both are narrowed
        // to their low byte.
        if (setup.bmRequestType == kStandardToInterface && setup.bRequest == kSetInterface) {
            // The stack must know the setting, so that the new endpoints take transfers.
            const NTSTATUS status = function_->SelectAlternateSetting(static_cast<uint8_t>(setup.wIndex),
                                                                      static_cast<uint8_t>(setup.wValue));
            // done runs here before Control returns, so the caller must not hold a lock that done
            // takes.
            done(ResultOf(status, NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_REQUEST_FAILED), 0);
            return;
        }
        auto transfer = std::make_shared<UsbTransfer>();
        transfer->endpoint = 0;
        transfer->setup =
            UsbSetup{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength};
        // Bit 7 of bmRequestType gives the direction: 0xA1 reads wLength bytes into data, 0x21
        // sends wLength bytes from it.
        Start(transfer, (setup.bmRequestType & 0x80) != 0, data, setup.wLength, std::move(done));
    }

    void Transfer(uint8_t endpoint, uint8_t* data, size_t length, Completion done) override {
        auto transfer = std::make_shared<UsbTransfer>();
        transfer->endpoint = endpoint;
        Start(transfer, (endpoint & 0x80) != 0, data, length, std::move(done));
    }

  private:
    void Start(const UsbTransferPtr& transfer, bool in, uint8_t* data, size_t length, Completion done) {
        if (in) {
            transfer->buffer.resize(length);
        } else {
            // The OUT bytes are copied before Submit, so the caller may reuse data once Start
            // returns. An IN buffer must stay valid until done runs, because the completion writes
            // through the raw pointer.
            transfer->buffer.assign(data, data + length);
        }
        // done is captured by copy because the refusal path below needs it too. The transfer
        // itself is not captured but comes in as t, so it does not hold a reference to itself.
        transfer->completion = [in, data, length, done](UsbTransfer& t) {
            // The smallest of the three keeps the copy inside both buffers: with length 512 and an
            // actualLength of 600, 512 bytes are copied and reported. A failed IN transfer still
            // delivers the bytes that came.
            const size_t bytes = std::min<size_t>({t.actualLength, t.buffer.size(), length});
            if (in && bytes > 0) {
                std::memcpy(data, t.buffer.data(), bytes);
            }
            done(ResultOf(t.status, t.usbdStatus), bytes);
        };
        const NTSTATUS status = function_->Submit(transfer);
        if (status != STATUS_PENDING) {
            // Refused, with no callback: the device is gone, or the transfer was wrong.
            done(status == STATUS_NO_SUCH_DEVICE ? UsbResult::kCancelled : UsbResult::kError, 0);
        }
    }

    UsbFunctionPtr function_;
};

class MbimBinding : public UsbFunctionDriver {
  public:
    MbimBinding(std::shared_ptr<MbimClassDriver> driver, MbimBindingObserver observer)
        : driver_(std::move(driver)), observer_(std::move(observer)) {}
    void PlugOut() override {
        // The driver is unbound first, so the observer is told of a driver that has already let go
        // of the function.
        driver_->Unbind();
        if (observer_) {
            observer_(driver_, false);
        }
    }

  private:
    std::shared_ptr<MbimClassDriver> driver_;
    MbimBindingObserver observer_;
};

}  // namespace

std::shared_ptr<UsbFunctionPipes> MakeUsbFunctionPipes(UsbFunctionPtr function) {
    return std::make_shared<FunctionPipes>(std::move(function));
}

// options and observer are copied into the factory, which may run long after this call returns.
// Each run makes a driver of its own, so two functions never share one.
void RegisterMbimClassDriver(UsbHost& host, MbimHostOptions options, MbimBindingObserver observer) {
    host.RegisterClassDriver(
        "mbim", UsbClassMatch{0x02, 0x0E, 0x00},
        [options, observer](const UsbFunctionPtr& function) -> UsbFunctionDriverPtr {
            auto driver = std::make_shared<MbimClassDriver>(options);
            const std::vector<uint8_t>& config = function->configurationDescriptor();
            std::string why;
            if (!driver->Bind(config.data(), config.size(), function->firstInterface(),
                              MakeUsbFunctionPipes(function), &why)) {
                return nullptr;  // not an MBIM function this driver can run: left to the next driver
            }
            // The observer hears true only after Bind has succeeded and before the binding exists,
            // so PlugOut cannot report false first.
            if (observer) {
                observer(driver, true);
            }
            return std::make_shared<MbimBinding>(driver, observer);
        });
}

}  // namespace sim::host
