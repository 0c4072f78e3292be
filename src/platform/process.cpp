#include "platform/process.h"

#include <utility>

namespace tvx::platform {

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      end_(std::move(o.end_)),
      job_(std::move(o.job_)),
      stop_(std::move(o.stop_)),
      status_(std::move(o.status_)),
      unseen_(o.unseen_) {}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        KillAndWait();  // the child this one held, if any
        pid_ = std::exchange(o.pid_, -1);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        end_ = std::move(o.end_);
        job_ = std::move(o.job_);
        stop_ = std::move(o.stop_);
        status_ = std::move(o.status_);
        unseen_ = o.unseen_;
    }
    return *this;
}

}  // namespace tvx::platform
