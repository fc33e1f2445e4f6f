// The boot host interface's image download. In PBL or EDL, an IMGTXDB write after the host has
// described an image (IMGSIZE written since the last IMGTXDB write, as the write found it) makes the boot
// loader read IMGSIZE bytes at IMGADDR by DMA, record the image, write STATUS and raise the MSI that INTVEC
// names. Any other IMGTXDB write, such as the random value of an M0 request, is kept in the register and
// otherwise ignored. Worker thread only.
#include "module_core.h"
#include "plat/clock.h"

namespace sim {

using C = ModemModule::Core;

void C::HandleImageDoorbell(uint64_t value, bool armed) {
    uint32_t sequence = static_cast<uint32_t>(value);
    uint32_t ee, size, vector;
    uint64_t address;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ee = regs_.execEnv;
        size = regs_.imgSize;
        address = uint64_t(regs_.imgAddrHigh) << 32 | regs_.imgAddrLow;
        vector = regs_.intVec;
    }
    if (ee != wire::kEePbl && ee != wire::kEeEdl) {
        Trace(kTraceBoot, "IMGTXDB 0x%08x ignored: execution environment %u takes no image", sequence, ee);
        return;
    }
    if (!armed) {
        Trace(kTraceBoot, "IMGTXDB 0x%08x ignored: no download described", sequence);
        return;
    }

    uint32_t error = wire::kBhiErrNone;
    std::vector<uint8_t> image;
    if (size == 0 || size > params_.maxImageSize) {
        HostError("boot image of %u bytes refused (the boot loader takes 1 to %u)", size,
                  params_.maxImageSize);
        error = wire::kBhiErrImageSize;
    } else {
        image.resize(size);
        if (!DmaRead(address, image.data(), size, "boot image")) {
            error = wire::kBhiErrImageFetch;
            image.clear();
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        regs_.errCode = error;
        regs_.bhiStatus = (error == wire::kBhiErrNone ? wire::kBhiStatusAccepted : wire::kBhiStatusFailed) |
                          (sequence & wire::kBhiSequenceMask);
        if (error == wire::kBhiErrNone) {
            images_.push_back(BootImage{ee, sequence, std::move(image)});
            ++stats_.imagesAccepted;
        } else {
            ++stats_.imagesRefused;
        }
    }
    Trace(kTraceBoot, "boot image of %u bytes %s in execution environment %u", size,
          error == wire::kBhiErrNone ? "accepted" : "refused", ee);
    QueueMsi(vector);
    if (error != wire::kBhiErrNone) {
        return;
    }
    const BootStage& stage = params_.bootScript[stage_];
    if (!offScript_ && stage.advance == BootStage::Advance::kOnImage && stage.execEnv == ee) {
        int64_t due = plat::clock::Now() + int64_t(stage.delayMs) * plat::clock::kTicksPerMillisecond;
        stageDue_ = due == 0 ? 1 : due;
    }
    FireHooks(HookPoint::kImageReceived, ee);
}

}  // namespace sim
