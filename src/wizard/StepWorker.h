#pragma once
// The one thread on which the wizard's token and crypto calls run, so that the window keeps
// repainting and answering while a token takes its time.

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "transfer/KeyTransferController.h"

namespace brelo {

class TStepWorker {
public:
    /// Thens run on the thread that creates the worker, from its event loop.
    TStepWorker();
    /// Finishes every work already handed over (a token is never left half-written); Thens
    /// that have not run by then are dropped.
    ~TStepWorker();
    TStepWorker(const TStepWorker&) = delete;
    TStepWorker& operator=(const TStepWorker&) = delete;

    /// Queues Work for the worker thread; Then follows on the creating thread.
    void Run(std::function<void()> Work, std::function<void()> Then);
    TStepRunner Runner();

private:
    void Loop();

    QObject FReceiver;
    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::pair<std::function<void()>, std::function<void()>>> FQueue;
    bool FStop = false;
    std::thread FThread;
};

}  // namespace brelo
