#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <morvane/engine/protocol/mod/duplex.hpp>

namespace morvane::desktop::commands::duplex {

using engine::protocol::DuplexSession;

// The open streaming sessions by id. One asynchronous lock covers the map and is held while a
// session operation completes, so operations on all sessions run one at a time.
class DuplexRegistry {
public:
    explicit DuplexRegistry(boost::asio::any_io_executor executor);
    // Stops every session and its pump: nothing of a session outlives the registry.
    ~DuplexRegistry();
    DuplexRegistry(const DuplexRegistry&) = delete;
    DuplexRegistry& operator=(const DuplexRegistry&) = delete;

    // Registers the session under a fresh id from the clock's nanoseconds, bumped past the last
    // id issued so that no session ever replaces another. `pump_stop` ends its event pump.
    boost::asio::awaitable<std::string> insert(std::unique_ptr<DuplexSession> session,
                                               std::shared_ptr<boost::asio::cancellation_signal> pump_stop);

    enum class Operation { SendText, SendBinary, CloseSend };
    // None when no session has the id.
    boost::asio::awaitable<std::optional<engine::protocol::DuplexResult>> operate(const std::string& id,
                                                                                  Operation operation,
                                                                                  std::string text);
    // Removes and closes the session; an unknown id is no error.
    boost::asio::awaitable<void> close(const std::string& id);

    // The id for a count of nanoseconds, never one issued before.
    std::string next_id(std::uint64_t nanoseconds);

private:
    struct Entry {
        std::unique_ptr<DuplexSession> session;
        std::shared_ptr<boost::asio::cancellation_signal> pump_stop;
    };
    class Held;
    boost::asio::awaitable<Held> lock();

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> lock_;
    std::unordered_map<std::string, Entry> sessions_;
    std::uint64_t last_id_ = 0;
    bool issued_ = false;
};

}  // namespace morvane::desktop::commands::duplex
