// Control-signal channels 18 and 19. Not built here beyond their entry points: sending reports that
// the channels are not open, and opening them succeeds without queueing receives.
#include "mhi.h"

MHI_STATUS MhiSendControlSignals(MHI_CHANNEL_HANDLE Channel, ULONG Value) {
    UNREFERENCED_PARAMETER(Value);
    if (Channel == NULL) {
        return MHI_STATUS_ERROR;
    }
    return MHI_STATUS_NOT_READY;
}

ULONG MhiOpenControlChannels(PMHI_CONTROLLER Controller) {
    UNREFERENCED_PARAMETER(Controller);
    return 0;
}
