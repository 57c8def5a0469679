#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/request_head.h"

namespace ruxo::server {

/// The longest extension a chunk's size line may carry, and the most digits of its size.
inline constexpr std::size_t kMaxChunkExtension = 1024;
inline constexpr std::size_t kMaxChunkSizeDigits = 16;

/// What makes the head of a chunk too large to read on.
enum class ChunkHeadError { extension, sizeDigits, trailer, trailerFields };

/// Looks at the bytes received of the next chunk's head: `pending` starts where the
/// previous chunk's data ended (with the line end that follows it, if any) or where the
/// body starts, and holds everything received since, complete or not. Gives the error
/// once what it holds, or what it must still receive, is past a limit: the size line's
/// extension past kMaxChunkExtension, its size past kMaxChunkSizeDigits, or for the last
/// chunk its trailer past kMaxHead bytes or kMaxFields fields (a field counts once it
/// has begun). Nothing else of the syntax is checked here.
///
/// Called before a parser takes bytes at a chunk's head, it holds what the connection
/// buffers there to those limits plus one read.
std::optional<ChunkHeadError> checkChunkHead(std::string_view pending);

/// A one-line reason for a refusal, lower case.
std::string describe(ChunkHeadError error);

}  // namespace ruxo::server
