#include "cnc/messagesender.h"

#include <chrono>
#include <iostream>

#include "config/prefreader.h"
#include "config/errors.h"
#include "config/logging.h"
#include "config/safetext.h"

namespace tvx {

MessageSender::MessageSender(const CfgTree& cfg, std::ostream* out)
    : jid_(prefs::Text(cfg, "job", "job_name")),
      aid_(prefs::Text(cfg, "agent", "agent_id")),
      testing_(prefs::Flag(cfg, "job", "testing")),
      out_(out ? out : &std::cout) {
    if (testing_) return;  // no socket at all when printing
    auto server = prefs::Text(cfg, "agent", "server");
    if (server.empty())
        throw ConfigError(
            "Please specify 'server' setting in [agent] section of tarvexagent.cfg (job message "
            "sender cannot connect)");
    OutboxOptions o = OutboxOptionsFor(cfg, "msgs");
    o.cmdEndpoint = TcpEndpoint(server, CmdPort(cfg));
    outbox_ = std::make_unique<Outbox>(std::move(o));
}

MessageSender::~MessageSender() {
    // An unclosed sender must not hang the process on exit; what is queued
    // stays in the outbox.
    try {
        if (!closed_) Close(0);
    } catch (...) {
    }
}

void MessageSender::SendMessage(const std::string& txt, int lvl, const std::string& mkey,
                                const nlohmann::json& ext) {
    JobMessage m{jid_, txt, lvl, mkey, EncodeMessageExt(ext)};
    // The ext is already encoded here, so the printout shows the same value that would be sent.
    // Testing returns ahead of the closed check, so printing still works after Close.
    if (testing_) {
        PrintTestMessage(txt, m.ext);
        return;
    }
    if (closed_) throw TvxError("MessageSender: SendMessage called after Close; message '" + txt +
                                "' not sent");
    outbox_->Send(OutChannel::Cmd, MakeJobMessageMsg(aid_, m));
}

void MessageSender::Close(double lingerTime) {
    if (closed_) return;
    // Set before the outbox is closed: should that throw, the destructor finds the flag set and
    // does not try again.
    closed_ = true;
    if (testing_) return;
    const auto& lg = logging::GetLogger("msgsend");
    LOG_DEBUG(lg, "trying to close our MSGS zmq ctx...");
    auto t0 = std::chrono::steady_clock::now();
    outbox_->Close(lingerTime);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    LOG_DEBUG(lg, "...back from closing MSGS, took {:2.5f}", took.count());
}

void MessageSender::PrintTestMessage(const std::string& txt, const nlohmann::json& ext) {
    auto& o = *out_;
    o << "[ Message      ]    " << SafeDisplayText(txt);
    std::string text;
    if (JsonTruthy(ext)) text = ext.is_string() ? ext.get<std::string>() : json_dumps(ext);
    if (!text.empty()) o << "   (ext " << Utf8Length(text) << " chars)";
    o << "\n";
    // One printed line per line of ext; a final line end adds no empty line.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        o << "[ Message  EXT ]    " << SafeDisplayText(line) << "\n";
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    o.flush();
}

}  // namespace tvx
