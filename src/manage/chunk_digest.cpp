// chunk_digest.cpp: the chunk's room.
#include "manage/chunk_digest.h"

#include <new>

ChunkDigest::ChunkDigest(FileDigest *digest)
    : digest_(digest), chunk_(new (std::nothrow) var_info[kChunkRecords]) {}
