/*
 * Expands {{$name args}} placeholders inside text and supplies the generators behind them.
 * expand_inline scans for a placeholder, split_words cuts its inside into words, and dynamic_value
 * chooses a generator by the first word and reads the rest as arguments. A placeholder that names
 * no known generator stays in the output as written. The random values draw on one generator per
 * thread, reached through thread_random, while timestamp reads the system clock.
 */
#include <morvane/engine/dynamic.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace morvane::engine::dynamic {

namespace {

// xoshiro256**: fast, non-cryptographic, one per thread so dynamic values need no lock.
class FastRandom {
public:
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

    FastRandom() {
        std::random_device device;
        // The two device draws fill the high and low halves of the seed. Mixing in the thread id
        // helps threads to start apart even where the device repeats itself.
        std::uint64_t seed = (std::uint64_t{device()} << 32) ^ device() ^
                             std::hash<std::thread::id>{}(std::this_thread::get_id());
        // splitmix advances the seed by reference and maps distinct inputs to distinct outputs, so
        // at most one of the four words can be zero. An all-zero state would make the generator
        // return zero for ever.
        for (auto& word : state_) word = splitmix(seed);
    }

    result_type operator()() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

private:
    // k must lie between 1 and 63, as a shift by 64 is undefined.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static std::uint64_t splitmix(std::uint64_t& x) {
        std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    std::array<std::uint64_t, 4> state_{};
};

FastRandom& thread_random() {
    thread_local FastRandom random;
    return random;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words are views into the given text, which must outlive them. Blank or empty text gives an
// empty vector.
std::vector<std::string_view> split_words(std::string_view inside) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < inside.size()) {
        while (i < inside.size() && is_space(inside[i])) ++i;
        std::size_t start = i;
        while (i < inside.size() && !is_space(inside[i])) ++i;
        // Trailing blanks end the loop with start equal to i, and this test keeps them from adding
        // an empty word.
        if (i > start) words.push_back(inside.substr(start, i - start));
    }
    return words;
}

// The whole word must be a number in range: "12x", "" and an overflowing value all give nullopt.
template <class Int>
std::optional<Int> read_decimal(std::string_view word, bool allow_minus) {
    // from_chars does not accept a plus sign, so it is removed first. "+-5" has to be refused
    // here, or it would then read as -5.
    if (!word.empty() && word.front() == '+') {
        word.remove_prefix(1);
        if (!word.empty() && word.front() == '-') return std::nullopt;
    } else if (!allow_minus && !word.empty() && word.front() == '-') {
        return std::nullopt;
    }
    Int value{};
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// Needs at least one word. Missing or malformed arguments take defaults, so "randomInt 5" picks
// from 5 to 2147483647, while an unknown name gives nullopt.
std::optional<std::string> dynamic_value(const std::vector<std::string_view>& words) {
    auto arg = [&](std::size_t i) { return i < words.size() ? words[i] : std::string_view(); };
    const std::string_view name = words.front();
    if (name == "uuid") return uuid_v4();
    if (name == "timestamp") return timestamp(arg(1) == "iso");
    if (name == "randomInt") {
        std::int64_t lo = read_decimal<std::int64_t>(arg(1), true).value_or(0);
        std::int64_t hi = read_decimal<std::int64_t>(arg(2), true).value_or(2147483647);
        // The distribution requires lo <= hi, so "randomInt 9 2" is read as 2 to 9.
        if (lo > hi) std::swap(lo, hi);
        std::uniform_int_distribution<std::int64_t> pick(lo, hi);
        return fmt::format("{}", lo == hi ? lo : pick(thread_random()));
    }
    if (name == "randomString") {
        std::uint64_t n = read_decimal<std::uint64_t>(arg(1), false).value_or(16);
        return random_string(static_cast<std::size_t>(std::min<std::uint64_t>(n, max_random_string_length)));
    }
    return std::nullopt;
}

}  // namespace

// For example, "id={{$randomInt 3 3}}" becomes "id=3". Inserted values are not scanned again.
std::string expand_inline(std::string_view text) {
    constexpr std::string_view open = "{{$";
    if (text.find(open) == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, open.size(), open) == 0) {
            std::size_t close = text.find("}}", i + open.size());
            if (close != std::string_view::npos) {
                auto words = split_words(text.substr(i + open.size(), close - i - open.size()));
                if (!words.empty()) {
                    if (auto value = dynamic_value(words)) {
                        out += *value;
                        i = close + 2;
                        continue;
                    }
                }
            }
        }
        // After a failed placeholder just one character is copied, so an opening further in is
        // still found: "{{$ {{$uuid}}" keeps "{{$ " and expands the rest.
        out += text[i];
        ++i;
    }
    return out;
}

std::string uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t word = thread_random()();
        for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
    // Sets the version nibble to 4 and, in byte 8, the top two bits to binary 10. 0xFF becomes
    // 0x4F and 0xBF respectively, leaving 122 random bits.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

std::string timestamp(bool iso) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<seconds>(system_clock::now().time_since_epoch());
    // A clock set before 1970 counts as zero.
    const seconds secs = std::max(since_epoch, seconds(0));
    if (!iso) return fmt::format("{}", secs.count());
    const sys_seconds instant(secs);
    // Splits the instant into a UTC day and the time within it: 90061 seconds is day 1 plus 3661
    // seconds, or 1970-01-02T01:01:01Z.
    const sys_days day = floor<days>(instant);
    const year_month_day date(day);
    const hh_mm_ss<seconds> time(instant - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Both ends are included and lo must not exceed hi, so callers put the bounds in order first.
std::int64_t random_int(std::int64_t lo, std::int64_t hi) {
    std::uniform_int_distribution<std::int64_t> pick(lo, hi);
    return pick(thread_random());
}

std::string random_string(std::size_t length) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The distribution includes its upper bound, hence the size less one.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out(length, '\0');
    for (char& c : out) c = alphabet[pick(thread_random())];
    return out;
}

}  // namespace morvane::engine::dynamic
