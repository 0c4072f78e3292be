// Job message sender of one job process (or scan agent process).
#pragma once

#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <zmq.hpp>

#include "cnc/outbox.h"
#include "cnc/wire.h"
#include "config/cfgtree.h"

namespace tvx {

class MessageSender {
public:
    /// Built from the job's configuration tree: job identifier from `job_name`
    /// of section "job", agent identifier from `agent_id` of section "agent",
    /// testing flag from `testing` of section "job" (default false). Outside
    /// testing it connects to `server` of section "agent" on CmdPort(cfg);
    /// throws ConfigError when `server` is missing. `out` receives the testing
    /// printout (standard output by default).
    explicit MessageSender(const CfgTree& cfg, std::ostream* out = nullptr);
    ~MessageSender();
    MessageSender(const MessageSender&) = delete;
    MessageSender& operator=(const MessageSender&) = delete;

    /// Sends one job message record (or prints it when testing); never
    /// blocks: what cannot go now waits in the outbox.
    void SendMessage(const std::string& txt, int lvl = msglvl::INFO, const std::string& mkey = "",
                     const nlohmann::json& ext = "");

    /// Closes the sender, giving queued messages up to `lingerTime` seconds;
    /// what is left stays in the outbox for the agent. A second call does nothing.
    void Close(double lingerTime);

    /// The console form used instead of sending when testing.
    void PrintTestMessage(const std::string& txt, const nlohmann::json& ext);

    bool testing() const { return testing_; }
    const std::string& jid() const { return jid_; }
    const std::string& aid() const { return aid_; }

private:
    std::string jid_;
    std::string aid_;
    bool testing_ = false;
    std::ostream* out_;
    std::unique_ptr<Outbox> outbox_;  // none when testing
    bool closed_ = false;
};

}  // namespace tvx
