/*
 * Links the indexes alive on a thread into a stack, each constructor pushing and each destructor
 * popping, so they must end in reverse order; `active` matches documents by address.
 */
#include "spec/ref_index.hpp"

namespace morvane::engine::spec::detail {

namespace {

thread_local RefIndex* innermost = nullptr;

}  // namespace

RefIndex::RefIndex(const schema::Json& document) : document_(document), outer_(innermost) { innermost = this; }

RefIndex::~RefIndex() { innermost = outer_; }

RefIndex* RefIndex::active(const schema::Json& document) {
    for (RefIndex* index = innermost; index; index = index->outer_) {
        if (&index->document_ == &document) return index;
    }
    return nullptr;
}

}  // namespace morvane::engine::spec::detail
