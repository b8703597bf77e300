// Outgoing metadata lists kept for reuse.
//
// A context gives its metadata list back here when it ends, entries and all; whoever
// builds the metadata of the next call on the same thread takes one and assigns to its
// entries (resizing it to the count needed), which reuses the entries' string storage
// instead of allocating a list and its strings for every call.
#pragma once

#include <vector>

#include "lib/base/context.h"
#include "lib/base/threadlocalpool.h"

namespace vantor {

using MetadataLists = ThreadLocalPool<std::vector<KeyValue>, 32>;

}  // namespace vantor
