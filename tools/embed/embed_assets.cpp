// Build-time tool: compresses every file under a folder with brotli and writes a C++ source
// that defines the embedded asset table over them.
//
//   morvane-embed-assets ROOT OUTPUT.cpp [PREFIX=FOLDER...]
//
// Each PREFIX=FOLDER adds the files under FOLDER at "/PREFIX/..." (the agent skill texts).
//
// The output is rewritten only when its text changes, so an identical page build does not
// recompile the table.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string path;  // "/" and the path below the root, with "/" separators
    std::size_t size = 0;
    std::string compressed;
};

bool read_file(const fs::path& file, std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool compress(const std::string& bytes, std::string& out) {
    out.resize(BrotliEncoderMaxCompressedSize(bytes.size()));
    std::size_t size = out.size();
    const bool ok = BrotliEncoderCompress(
        BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
        reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return ok;
}

// A string literal: printable characters as they are, every other byte as a three-digit
// octal escape (which never swallows a following digit); "?" too, so no trigraph forms.
void write_literal(std::ostringstream& out, const std::string& bytes) {
    constexpr std::size_t line_width = 100;
    std::size_t column = 0;
    out << "    \"";
    for (const unsigned char c : bytes) {
        if (column >= line_width) {
            out << "\"\n    \"";
            column = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out << static_cast<char>(c);
            column += 1;
        } else {
            out << fmt::format("\\{:03o}", c);
            column += 4;
        }
    }
    out << '"';
}

std::string generate(const std::vector<File>& files) {
    std::ostringstream out;
    out << "// Generated at build time from the page build; do not edit.\n"
           "#include \"assets/asset_provider.hpp\"\n\n"
           "namespace morvane::desktop::assets {\n"
           "namespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << fmt::format("// {}\nconstexpr char asset_{}[] =\n", files[i].path, i);
        write_literal(out, files[i].compressed);
        out << ";\n\n";
    }
    out << "constexpr AssetEntry table[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << fmt::format("    {{\"{}\", {{asset_{}, sizeof asset_{} - 1}}, {}}},\n",
                           files[i].path, i, i, files[i].size);
    }
    out << "};\n\n"
           "}  // namespace\n\n"
           "std::span<const AssetEntry> embedded_assets() { return table; }\n\n"
           "}  // namespace morvane::desktop::assets\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROOT OUTPUT.cpp [PREFIX=FOLDER...]\n", argv[0]);
        return 2;
    }
    const fs::path output = argv[2];
    std::vector<std::pair<std::string, fs::path>> roots{{"", argv[1]}};
    for (int i = 3; i < argc; ++i) {
        const std::string extra = argv[i];
        const auto equals = extra.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::fprintf(stderr, "embed: expected PREFIX=FOLDER, got %s\n", argv[i]);
            return 2;
        }
        roots.emplace_back("/" + extra.substr(0, equals), extra.substr(equals + 1));
    }

    std::vector<File> files;
    for (const auto& [prefix, root] : roots) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            if (!it->is_regular_file()) continue;
            File file{prefix + "/" + it->path().lexically_relative(root).generic_string(), 0, {}};
            if (file.path.find_first_of("\"\\\n") != std::string::npos) {
                std::fprintf(stderr, "embed: unsupported file name %s\n", file.path.c_str());
                return 1;
            }
            std::string bytes;
            if (!read_file(it->path(), bytes)) {
                std::fprintf(stderr, "embed: cannot read %s\n", it->path().c_str());
                return 1;
            }
            if (!compress(bytes, file.compressed)) {
                std::fprintf(stderr, "embed: cannot compress %s\n", it->path().c_str());
                return 1;
            }
            file.size = bytes.size();
            files.push_back(std::move(file));
        }
        if (error) {
            std::fprintf(stderr, "embed: cannot list %s: %s\n", root.c_str(), error.message().c_str());
            return 1;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "embed: %s holds no files\n", argv[1]);
        return 1;
    }
    // Sorted by path, so that the lookup can search the table.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

    const std::string text = generate(files);
    std::string current;
    if (read_file(output, current) && current == text) return 0;
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "embed: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
