#include "wizard/StepWorker.h"

#include <iostream>

#include "transfer/FailureTexts.h"

namespace brelo {

TStepWorker::TStepWorker() : FThread([this] { Loop(); }) {}

TStepWorker::~TStepWorker() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStop = true;
    }
    FWake.notify_all();
    FThread.join();
}

void TStepWorker::Run(std::function<void()> Work, std::function<void()> Then) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FQueue.emplace_back(std::move(Work), std::move(Then));
    }
    FWake.notify_all();
}

TStepRunner TStepWorker::Runner() {
    return [this](std::function<void()> Work, std::function<void()> Then) {
        Run(std::move(Work), std::move(Then));
    };
}

void TStepWorker::Loop() {
    for (;;) {
        std::unique_lock<std::mutex> lock(FLock);
        FWake.wait(lock, [this] { return FStop || !FQueue.empty(); });
        if (FQueue.empty())
            return;
        auto [work, then] = std::move(FQueue.front());
        FQueue.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
            // A work reports through what it captured; one that lets a failure out is a
            // programming error, reported here, and nothing may end the thread.
            std::cerr << "BreloKeyTransfer: " << FailureText(std::current_exception(), "", "")
                      << std::endl;
        }
        QMetaObject::invokeMethod(&FReceiver, std::move(then), Qt::QueuedConnection);
    }
}

}  // namespace brelo
