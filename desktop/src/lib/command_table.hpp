#pragma once

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/args.hpp"

namespace morvane::desktop {

enum class Mode { sync, async, serial };

// One line of blocking work on a thread of its own: each item runs after the one posted before
// it. Not the runtime's blocking pool, whose threads a sign-in or a script may hold for minutes.
// The thread starts on first use; what was posted is done before the queue goes.
class SerialQueue {
public:
    SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    ~SerialQueue();

    template <class Work>
    void post(Work work) {
        asio::post(worker(), std::move(work));
    }

private:
    asio::thread_pool& worker();

    std::mutex mutex_;
    std::optional<asio::thread_pool> worker_;
};

namespace detail {

template <class T> struct is_result : std::false_type {};
template <class T> struct is_result<Result<T>> : std::true_type {};

// A command's return value as the page receives it.
template <class R>
Reply to_reply(R&& value) {
    using V = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<V, Reply>) {
        return std::forward<R>(value);
    } else if constexpr (is_result<V>::value) {
        if (!value.ok()) return Reply::failure(value.error().message);
        if constexpr (std::is_same_v<V, Result<void>>) return Reply::result(nullptr);
        else if constexpr (std::is_same_v<V, Result<WrittenResult>>) return Reply::result(std::move(value).value());
        else return Reply::result(Json(std::move(value).value()));
    } else if constexpr (std::is_same_v<V, WrittenResult>) {
        return Reply::result(std::forward<R>(value));
    } else {
        return Reply::result(Json(std::forward<R>(value)));
    }
}

// Fetches the parameters in their order; the first that fails ends decoding with the
// argument error, and none after it is read.
template <class... Sources>
Result<std::tuple<typename Sources::value_type...>> decode(const DispatchEnv& env, const Call& call,
                                                           const Sources&... sources) {
    std::optional<Error> failure;
    auto one = [&]<class S>(const S& source) {
        std::optional<typename S::value_type> out;
        if (failure) return out;
        auto value = source.fetch(env, call);
        if (value) out.emplace(std::move(*value));
        else if constexpr (requires { S::words_own_error; }) failure = std::move(value).error();
        else
            failure = Error::format("invalid args `{}` for command `{}`: {}", param_key(source), call.command,
                                    value.error().message);
        return out;
    };
    (void)one;  // unused by commands without parameters
    // Braced initialisation runs left to right, which is the parameter order.
    std::tuple<std::optional<typename Sources::value_type>...> parts{one(sources)...};
    if (failure) return *failure;
    return std::apply([](auto&... part) { return std::tuple<typename Sources::value_type...>(std::move(*part)...); },
                      parts);
}

}  // namespace detail

// The command table: names, fixed at start-up, to handlers that decode the arguments, run the
// command on the calling thread (sync) or as a detached task of the runtime (async) and answer
// exactly once.
class CommandTable {
public:
    using Handler = std::function<void(Call&&, const DispatchEnv&)>;

    struct Entry {
        Mode mode;
        Handler handler;
    };

    // `fn` takes the fetched parameters and returns a value or a Result.
    template <class Fn, class... Sources>
    void sync(std::string name, Fn fn, Sources... sources) {
        add(std::move(name), Mode::sync, [fn = std::move(fn), sources...](Call&& call, const DispatchEnv& env) {
            auto args = detail::decode(env, call, sources...);
            if (!args) return call.responder.answer(Reply::failure(args.error().message));
            try {
                call.responder.answer(detail::to_reply(std::apply(fn, std::move(*args))));
            } catch (const std::exception& e) {
                call.responder.answer(Reply::failure(failed(call.command, e)));
            }
        });
    }

    // `fn` returns an asio::awaitable of a value or a Result. Decoding happens in the task.
    template <class Fn, class... Sources>
    void async(std::string name, Fn fn, Sources... sources) {
        add(std::move(name), Mode::async, [fn = std::move(fn), sources...](Call&& call, const DispatchEnv& env) {
            asio::co_spawn(
                env.runtime.executor(),
                [fn, sources..., call = std::move(call), env]() mutable -> asio::awaitable<void> {
                    auto args = detail::decode(env, call, sources...);
                    if (!args) co_return call.responder.answer(Reply::failure(args.error().message));
                    try {
                        call.responder.answer(detail::to_reply(co_await std::apply(fn, std::move(*args))));
                    } catch (const std::exception& e) {
                        call.responder.answer(Reply::failure(failed(call.command, e)));
                    }
                },
                asio::detached);
        });
    }

    // Like `sync`, but `fn` runs on `queue` rather than on the calling thread, which for calls from
    // the page is the window's: blocking work such as a write that waits for the disk, whose
    // calls must still run in the order they came.
    template <class Fn, class... Sources>
    void serial(std::string name, SerialQueue& queue, Fn fn, Sources... sources) {
        add(std::move(name), Mode::serial, [&queue, fn = std::move(fn), sources...](Call&& call, const DispatchEnv& env) {
            auto args = detail::decode(env, call, sources...);
            if (!args) return call.responder.answer(Reply::failure(args.error().message));
            queue.post([fn, args = std::move(*args), command = call.command,
                                     responder = std::move(call.responder)]() mutable {
                try {
                    responder.answer(detail::to_reply(std::apply(fn, std::move(args))));
                } catch (const std::exception& e) {
                    responder.answer(Reply::failure(failed(command, e)));
                }
            });
        });
    }

    const Entry* find(std::string_view name) const {
        auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : &it->second;
    }
    std::vector<std::string> names() const;
    std::size_t size() const { return entries_.size(); }

private:
    void add(std::string name, Mode mode, Handler handler);
    static std::string failed(const std::string& command, const std::exception& e);

    std::map<std::string, Entry, std::less<>> entries_;
};

// Runs calls against one table with one environment. Holds no state of its own.
class Dispatcher {
public:
    Dispatcher(const CommandTable& table, DispatchEnv env) : table_(table), env_(env) {}

    // True when the name is in the table, whatever the command then answers; the call is then
    // consumed. An unknown name leaves the call untouched, for the caller to answer.
    bool dispatch(Call&& call) const;
    // Dispatches, answering an unknown name with "Command {} not found".
    void dispatch_or_not_found(Call&& call) const;

    const CommandTable& table() const { return table_; }
    const DispatchEnv& env() const { return env_; }

private:
    const CommandTable& table_;
    DispatchEnv env_;
};

std::string not_found(std::string_view command);

}  // namespace morvane::desktop
