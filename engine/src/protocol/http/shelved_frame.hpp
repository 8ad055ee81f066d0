#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <new>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvane::engine::protocol::http {

// The send's exchange has a frame of some 3 KB, more than the runtime recycles of its own, and
// each send allocated it afresh at a cost larger than the rest of the send's setup. A thread
// keeps the few frames it freed last for its next sends; a frame freed on another thread than
// the one that took it is simply kept by that other one.
class FrameShelf {
public:
    static void* take(std::size_t size) {
        Shelf& shelf = local();
        if (shelf.count > 0 && shelf.size == size) return shelf.frames[--shelf.count];
        return ::operator new(size);
    }
    static void put(void* frame, std::size_t size) noexcept {
        Shelf& shelf = local();
        // One coroutine takes frames here, all of one size; another size empties the shelf first.
        if (shelf.size != size) {
            shelf.clear();
            shelf.size = size;
        }
        if (!shelf.closed && shelf.count < kept) {
            shelf.frames[shelf.count++] = frame;
            return;
        }
        ::operator delete(frame, size);
    }

private:
    // Sequential sends need one; a burst of concurrent ones frees many, most of them for good.
    static constexpr std::size_t kept = 8;
    // Plain data, so that it outlasts every other object of its thread: a frame freed as the
    // thread ends, after the shelf was emptied, is freed at once.
    struct Shelf {
        std::array<void*, kept> frames;
        std::size_t count;
        std::size_t size;
        bool closed;
        void clear() noexcept {
            while (count > 0) ::operator delete(frames[--count], size);
        }
    };
    struct Closer {
        ~Closer() {
            shelf.clear();
            shelf.closed = true;
        }
    };
    static inline thread_local Shelf shelf{};
    static Shelf& local() noexcept {
        thread_local Closer closer;
        (void)closer;
        return shelf;
    }
};

// The runtime's own promise, its frame taken from the shelf. What it awaits is handed the
// frame as the runtime's promise type, which is where this one keeps all it has.
template <class T>
struct ShelvedFrame : boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor> {
    using Executor = boost::asio::any_io_executor;
    using Base = boost::asio::detail::awaitable_frame<T, Executor>;

    static void* operator new(std::size_t size) { return FrameShelf::take(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { FrameShelf::put(frame, size); }

    template <class U>
    struct Rehandled {
        boost::asio::awaitable<U, Executor> inner;
        bool await_ready() const noexcept { return inner.await_ready(); }
        void await_suspend(std::coroutine_handle<ShelvedFrame> self) {
            inner.await_suspend(std::coroutine_handle<Base>::from_address(self.address()));
        }
        U await_resume() { return inner.await_resume(); }
    };

    using Base::await_transform;
    template <class U>
    Rehandled<U> await_transform(boost::asio::awaitable<U, Executor> a) const {
        return {Base::await_transform(std::move(a))};
    }
};
static_assert(sizeof(ShelvedFrame<int>) == sizeof(ShelvedFrame<int>::Base) &&
              alignof(ShelvedFrame<int>) == alignof(ShelvedFrame<int>::Base));

}  // namespace morvane::engine::protocol::http
