#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brotli/encode.h>

#include "assets/asset_provider.hpp"

namespace morvane::desktop::assets::testing {

// A small asset table built the way the generator builds the embedded one.
class TestTable {
public:
    TestTable(std::initializer_list<std::pair<std::string, std::string>> listed) {
        std::vector<std::pair<std::string, std::string>> files(listed);
        std::sort(files.begin(), files.end());
        for (auto& [path, bytes] : files) {
            std::string& stored_path = storage_.emplace_back(std::move(path));
            std::string& compressed = storage_.emplace_back(compress(bytes));
            entries_.push_back({stored_path, compressed, bytes.size()});
        }
    }

    std::span<const AssetEntry> entries() const { return entries_; }

    static std::string compress(std::string_view bytes) {
        std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
        std::size_t size = out.size();
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
        out.resize(size);
        return out;
    }

private:
    std::deque<std::string> storage_;  // stable addresses for the entries' views
    std::vector<AssetEntry> entries_;
};

}  // namespace morvane::desktop::assets::testing
