// The observer list of an event sink. Runs on the COM threads that deliver events (Notify) and on the
// threads that run the manager's Init and UnInit (Attach, Detach).
#include "mbn_observer.h"

#include "LogHelper.h"

void MbnSubject::Attach(MbnObserver* observer) {
    std::lock_guard<std::mutex> guard(m_observers_mutex);
    m_observers.push_back(observer);
}

void MbnSubject::Detach(MbnObserver*) {
    std::lock_guard<std::mutex> guard(m_observers_mutex);
    m_observers.clear();
}

void MbnSubject::Notify(MbnEventInfo* info) {
    std::lock_guard<std::mutex> guard(m_observers_mutex);
    for (MbnObserver* observer : m_observers) {
        if (observer == nullptr || info == nullptr) {
            continue;
        }
        try {
            observer->update(this, info);
        } catch (...) {
            LogHelper::GetInstance().WriteLog(LOG_TYPE_INFO, "MbnSubject::Notify", "Notify exception.");
            break;
        }
    }
}
