/*
 * Turns nginx configuration text into gateway routes and a list of the upstreams they point to.
 * The text is cut into tokens, a recursive parser builds a tree of blocks from them, and a walk
 * over that tree makes a route from each location block that has a path and a proxy_pass target of
 * its own. The parser's recursion levels share one position index, so tokens are consumed in
 * order. A configuration that yields no route is reported as an error.
 */
#include <morvane/engine/route/nginx.hpp>

#include <algorithm>

namespace morvane::engine::route {

namespace {

// Configurations come from users; a bound keeps a hostile nesting from exhausting the stack.
constexpr std::size_t max_depth = 128;

// Newline is not listed because tokenize_nginx has already split the text on it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Words gather in pending until a ";" makes them a directive or a "{" makes them a block's
// arguments; words still waiting at a "}" or at the end of input are dropped. For `a 1; b { c 2;
// }` this gives the directive [a, 1] and a block b holding [c, 2]. A block left open at the end of
// input is still kept.
void parse_level(const std::vector<std::string>& tokens, std::size_t& position, bool nested, std::size_t depth,
                 std::vector<std::vector<std::string>>& directives, std::vector<NginxBlock>& blocks) {
    std::vector<std::string> pending;
    while (position < tokens.size()) {
        const std::string& token = tokens[position++];
        if (token == ";") {
            if (!pending.empty()) directives.push_back(std::move(pending));
            // A moved-from vector has no guaranteed contents, so it is cleared before the next
            // words arrive.
            pending.clear();
        } else if (token == "{") {
            NginxBlock block;
            block.args = std::move(pending);
            pending.clear();
            if (depth < max_depth) {
                parse_level(tokens, position, true, depth + 1, block.directives, block.blocks);
                blocks.push_back(std::move(block));
            } else {
                // Too deep to keep: skip to its matching brace.
                std::size_t open = 1;
                // The opening brace is already consumed, hence the count starts at 1. Following
                // tokens `{ } }` take it to 2, 1 and 0, and position ends just past the last
                // brace, where this level carries on.
                while (position < tokens.size() && open > 0) {
                    if (tokens[position] == "{") ++open;
                    if (tokens[position] == "}") --open;
                    ++position;
                }
            }
        } else if (token == "}") {
            if (nested) return;
            pending.clear();
        } else {
            pending.push_back(token);
        }
    }
}

bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Looks only at the block's own directives, not at nested blocks. The pointer leads into the
// block, so it is valid only while the block lives unchanged.
const std::vector<std::string>* first_directive(const NginxBlock& block, std::string_view name) {
    for (const auto& directive : block.directives)
        if (!directive.empty() && directive.front() == name) return &directive;
    return nullptr;
}

void visit(const NginxBlock& block, std::vector<GatewayRoute>& routes) {
    if (block.args.size() >= 2 && block.args.front() == "location") {
        // Searching for a leading slash steps over a modifier, as in `location ^~ /api/`. A
        // location without such a word, for example a named one like `@fallback`, gives no route.
        auto path = std::find_if(block.args.begin() + 1, block.args.end(),
                                 [](const std::string& word) { return begins_with(word, "/"); });
        const std::vector<std::string>* proxy = first_directive(block, "proxy_pass");
        if (path != block.args.end() && proxy && proxy->size() >= 2) {
            const std::string& target = (*proxy)[1];
            std::string upstream = split_url(target).origin;
            if (const std::size_t scheme = upstream.find("://"); scheme != std::string::npos)
                upstream.erase(0, scheme + 3);
            const std::size_t scheme = target.find("://");
            const std::size_t slash = target.find('/', scheme == std::string::npos ? 0 : scheme + 3);
            std::optional<std::string> uri;
            if (slash != std::string::npos) uri = target.substr(slash);

            GatewayRoute route{PathMatch::Prefix, trim_trailing_slash(*path), std::move(upstream), PrefixRewrite{}};
            const std::vector<std::string>* rewrite = first_directive(block, "rewrite");
            if (rewrite && rewrite->size() >= 3) {
                // A rewrite directive takes precedence over the URI in proxy_pass. If the pair can
                // be normalized it becomes a prefix rewrite, the only kind that invert can run
                // backwards; otherwise the regex pair is kept as written.
                if (auto normal = normalize_regex((*rewrite)[1], (*rewrite)[2])) {
                    route.rewrite = PrefixRewrite{normal->second};
                } else {
                    route.rewrite = RegexRewrite{(*rewrite)[1], (*rewrite)[2]};
                }
            } else {
                // nginx passes the path on unchanged when proxy_pass has no URI, which equals
                // replacing the location's path with itself.
                route.rewrite = PrefixRewrite{uri ? trim_trailing_slash(*uri) : route.path};
            }
            routes.push_back(std::move(route));
        }
    }
    // Runs for blocks of other kinds too, which is how locations inside http and server blocks are
    // reached. A parent's route comes before those of its children.
    collect_nginx_locations(block.blocks, routes);
}

}  // namespace

std::vector<std::string> tokenize_nginx(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::string word;
        auto flush = [&] {
            if (!word.empty()) tokens.push_back(std::move(word));
            word.clear();
        };
        for (char c : line) {
            if (c == '{' || c == '}' || c == ';') {
                flush();
                tokens.emplace_back(1, c);
            } else if (is_space(c)) {
                flush();
            } else {
                word += c;
            }
        }
        flush();
        start = end + 1;
    }
    return tokens;
}

std::pair<std::vector<std::vector<std::string>>, std::vector<NginxBlock>> parse_nginx_body(
    const std::vector<std::string>& tokens, std::size_t& position, bool nested) {
    std::vector<std::vector<std::string>> directives;
    std::vector<NginxBlock> blocks;
    parse_level(tokens, position, nested, nested ? 1 : 0, directives, blocks);
    return {std::move(directives), std::move(blocks)};
}

void collect_nginx_locations(const std::vector<NginxBlock>& blocks, std::vector<GatewayRoute>& routes) {
    for (const NginxBlock& block : blocks) visit(block, routes);
}

EngineResult<ParsedGateway> parse_nginx(std::string_view text) {
    const std::vector<std::string> tokens = tokenize_nginx(text);
    std::size_t position = 0;
    auto [directives, blocks] = parse_nginx_body(tokens, position, false);
    ParsedGateway gateway;
    collect_nginx_locations(blocks, gateway.routes);
    for (const GatewayRoute& route : gateway.routes) gateway.upstreams.push_back(route.upstream);
    // std::unique only removes neighbours that are equal, so the sort has to come first: b, a, b
    // becomes a, b. The routes themselves keep the order of the walk.
    std::sort(gateway.upstreams.begin(), gateway.upstreams.end());
    gateway.upstreams.erase(std::unique(gateway.upstreams.begin(), gateway.upstreams.end()), gateway.upstreams.end());
    if (gateway.routes.empty())
        return EngineError(EngineError::Route{"nginx: no proxy_pass locations found in config"});
    return gateway;
}

}  // namespace morvane::engine::route
