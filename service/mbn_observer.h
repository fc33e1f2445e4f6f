// The observer list that every event sink carries (MbnSubject) and the observer interface that the
// Mobile Broadband manager implements (MbnObserver).
//
// Threads: Attach, Detach and Notify of one subject are serialised by its mutex; Notify holds it for
// the whole hand-over, so one subject's records reach its observers one at a time and Detach waits for
// a running notification. Different subjects notify independently.
#pragma once

#include <mutex>
#include <vector>

#include "mbn_event_info.h"

class MbnSubject;

// No data and no virtual destructor: observers are never deleted through this interface.
class MbnObserver {
  public:
    // Called under the subject's mutex; the record is valid only during the call.
    virtual void update(MbnSubject* subject, MbnEventInfo* info) = 0;

  protected:
    ~MbnObserver() = default;
};

class MbnSubject {
  public:
    MbnSubject() = default;
    virtual ~MbnSubject() = default;
    MbnSubject(const MbnSubject&) = delete;
    MbnSubject& operator=(const MbnSubject&) = delete;

    // Appends the observer; the same observer attached twice receives each record twice.
    virtual void Attach(MbnObserver* observer);
    // Removes every observer (the argument is not consulted: a subject has one observer).
    virtual void Detach(MbnObserver* observer);
    // Hands the record to every observer in attach order. An exception from an observer is logged
    // ("Notify exception.") and ends the hand-over of this record.
    virtual void Notify(MbnEventInfo* info);

  private:
    std::mutex m_observers_mutex;
    std::vector<MbnObserver*> m_observers;  // not owned
};
