#pragma once

// The Lua scripts of the Redis store. Each runs atomically in Redis. Errors they return
// are one word (UNKNOWN, GONE, REMOVED, ENDED, EXISTS, CONFLICT, LOST, OFFSET), which the store
// maps to its own error codes. Offsets are formatted with %d: Lua's own number format
// would switch to exponent notation above 10^14.

namespace ruxo::server::redis_scripts {

// Shared prologue: fails with REMOVED, GONE or UNKNOWN when the meta key (KEYS[1]) is
// missing, telling them apart by the tombstone (KEYS[3]): "removed" for a stream taken
// down, anything else for one that expired.
#define RUXO_MISSING_STREAM                                               \
  "local function missing()\n"                                            \
  "  local gone = redis.call('GET', KEYS[3])\n"                           \
  "  if gone == 'removed' then return redis.error_reply('REMOVED') end\n" \
  "  if gone then return redis.error_reply('GONE') end\n"                 \
  "  return redis.error_reply('UNKNOWN')\n"                               \
  "end\n"                                                                 \
  "local function now()\n"                                                \
  "  local t = redis.call('TIME')\n"                                      \
  "  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"  \
  "end\n"

// KEYS meta, hist, gone. ARGV title, keyhash, ttl ms, limit, tombstone ms.
// Returns {created, expires}.
inline constexpr const char* create = RUXO_MISSING_STREAM R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 or redis.call('EXISTS', KEYS[3]) == 1 then
  return redis.error_reply('EXISTS')
end
local created = now()
local expires = created + tonumber(ARGV[3])
local createdText = string.format('%d', created)
local expiresText = string.format('%d', expires)
redis.call('HSET', KEYS[1], 'title', ARGV[1], 'keyhash', ARGV[2], 'state', 'live',
           'created', createdText, 'expires', expiresText, 'limit', ARGV[4], 'total', '0')
redis.call('PEXPIREAT', KEYS[1], expiresText)
redis.call('SET', KEYS[3], expiresText, 'PXAT', string.format('%d', expires + tonumber(ARGV[5])))
return {createdText, expiresText}
)lua";

// KEYS meta, hist, gone, lease. Returns the meta hash as a flat array, and
// 'orphaned', '1' when a live stream's upload was claimed and never let go, and its
// lease has lapsed: the instance that held it died.
inline constexpr const char* load = RUXO_MISSING_STREAM R"lua(
local fields = redis.call('HGETALL', KEYS[1])
if #fields == 0 then return missing() end
local m = redis.call('HMGET', KEYS[1], 'state', 'leased')
if m[1] == 'live' and m[2] == '1' and redis.call('EXISTS', KEYS[4]) == 0 then
  table.insert(fields, 'orphaned')
  table.insert(fields, '1')
end
return fields
)lua";

// KEYS meta, hist, gone. ARGV bytes, expected head ('' for any), publish limit, channel,
// the Unix ms when the bytes arrived. Returns the head after the bytes.
inline constexpr const char* append = RUXO_MISSING_STREAM R"lua(
local m = redis.call('HMGET', KEYS[1], 'state', 'total', 'limit', 'expires')
if not m[1] then return missing() end
if m[1] ~= 'live' then return redis.error_reply('ENDED') end
if ARGV[2] ~= '' and ARGV[2] ~= m[2] then return redis.error_reply('OFFSET') end
local data = ARGV[1]
local total = tonumber(m[2])
local head = total + #data
local startText = m[2]
local headText = string.format('%d', head)
redis.call('XADD', KEYS[2], headText .. '-0', 'b', data, 't', ARGV[5])
if redis.call('PTTL', KEYS[2]) == -1 then redis.call('PEXPIREAT', KEYS[2], m[4]) end
redis.call('HSET', KEYS[1], 'total', headText)
local limit = tonumber(m[3])
if head > limit then
  redis.call('XTRIM', KEYS[2], 'MINID', string.format('%d', head - limit + 1) .. '-0')
end
local message = 'd' .. startText .. ',' .. headText .. ',' .. ARGV[5] .. '\n'
if #data <= tonumber(ARGV[3]) then message = message .. data end
redis.call('PUBLISH', ARGV[4], message)
return headText
)lua";

// A larger write takes three steps in one transaction, so that its bytes reach Redis
// as a plain XADD and never pass through Lua, which hashes every byte of every string
// it is handed (a copy of 64 KiB into a script costs Redis several times the XADD):
//
//   EVALSHA stage     checks the stream as `append` does, and moves its history to the
//                     staged key;
//   XADD staged NOMKSTREAM <head>-0 b <bytes> t <ms>
//                     finds the staged key only if the stage succeeded: otherwise it
//                     writes nothing;
//   PUBLISH channel D<start>,<head>,<ms>\n<bytes>
//                     the live message, sent whatever the stage said: followers take
//                     it only if the commit's "c" message follows it;
//   EVALSHA commit    moves the history back, and moves the head if the XADD added the
//                     entry; then trims, and confirms the "D" message (or, when the
//                     bytes were too large to publish, announces them by offsets).

// KEYS meta, hist, gone, staged. ARGV expected head. Returns the entries held.
inline constexpr const char* stage = RUXO_MISSING_STREAM R"lua(
local m = redis.call('HMGET', KEYS[1], 'state', 'total', 'expires')
if not m[1] then return missing() end
if m[1] ~= 'live' then return redis.error_reply('ENDED') end
if ARGV[1] ~= m[2] then return redis.error_reply('OFFSET') end
if redis.call('EXISTS', KEYS[2]) == 0 then
  -- No output yet: an empty history, which expires with the stream.
  redis.call('XGROUP', 'CREATE', KEYS[2], 'ruxo', '$', 'MKSTREAM')
  redis.call('XGROUP', 'DESTROY', KEYS[2], 'ruxo')
  redis.call('PEXPIREAT', KEYS[2], m[3])
end
local count = redis.call('XLEN', KEYS[2])
redis.call('HSET', KEYS[1], 'staged', string.format('%d', count))
redis.call('RENAME', KEYS[2], KEYS[4])
return count
)lua";

// KEYS meta, hist, staged. ARGV start, head, channel, published ('1' if a "D" message
// went before), the Unix ms when the bytes arrived. Returns the head, or UNSTAGED when the stage
// failed (its own reply says why) or the XADD added nothing.
inline constexpr const char* commit = R"lua(
if redis.call('EXISTS', KEYS[3]) == 0 then return redis.error_reply('UNSTAGED') end
redis.call('RENAME', KEYS[3], KEYS[2])
local m = redis.call('HMGET', KEYS[1], 'staged', 'limit')
redis.call('HDEL', KEYS[1], 'staged')
if redis.call('XLEN', KEYS[2]) ~= (tonumber(m[1]) or -1) + 1 then
  return redis.error_reply('UNSTAGED')
end
redis.call('HSET', KEYS[1], 'total', ARGV[2])
if redis.call('PTTL', KEYS[2]) == -1 then
  redis.call('PEXPIREAT', KEYS[2], redis.call('HGET', KEYS[1], 'expires'))
end
local head = tonumber(ARGV[2])
local limit = tonumber(m[2])
if head > limit then
  redis.call('XTRIM', KEYS[2], 'MINID', string.format('%d', head - limit + 1) .. '-0')
end
if ARGV[4] == '1' then
  redis.call('PUBLISH', ARGV[3], 'c' .. ARGV[1] .. ',' .. ARGV[2] .. ',' .. ARGV[5])
else
  redis.call('PUBLISH', ARGV[3], 'd' .. ARGV[1] .. ',' .. ARGV[2] .. ',' .. ARGV[5] .. '\n')
end
return ARGV[2]
)lua";

// KEYS meta, hist, gone. ARGV exit ('' for none), reason, channel.
// Returns 1, or 0 if the stream had already ended.
inline constexpr const char* end = RUXO_MISSING_STREAM R"lua(
local m = redis.call('HMGET', KEYS[1], 'state', 'total')
if not m[1] then return missing() end
if m[1] ~= 'live' then return 0 end
local at = string.format('%d', now())
redis.call('HSET', KEYS[1], 'state', 'ended', 'exit', ARGV[1], 'reason', ARGV[2], 'ended', at)
redis.call('PUBLISH', ARGV[3], 'e' .. m[2] .. ',' .. ARGV[1] .. ',' .. at .. '\n' .. ARGV[2])
return 1
)lua";

// KEYS meta, lease, gone. ARGV token, lease ms. Returns the head.
inline constexpr const char* claim = RUXO_MISSING_STREAM R"lua(
local m = redis.call('HMGET', KEYS[1], 'state', 'total')
if not m[1] then return missing() end
if m[1] ~= 'live' then return redis.error_reply('ENDED') end
if not redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then
  return redis.error_reply('CONFLICT')
end
redis.call('HSET', KEYS[1], 'leased', '1')
return m[2]
)lua";

// KEYS meta, lease, gone. ARGV token, lease ms. Extends the holder's lease, or takes it
// again for the holder when it lapsed with no one else claiming it meanwhile (the store
// was out of reach for longer than the lease time, say while a new master took over):
// the stream is live, still marked leased, and the lease key is gone. Returns the head.
inline constexpr const char* renew = RUXO_MISSING_STREAM R"lua(
local m = redis.call('HMGET', KEYS[1], 'state', 'total', 'leased')
local holder = redis.call('GET', KEYS[2])
if holder ~= ARGV[1] then
  -- Another holder, or none marked: the lease is lost, whatever became of the stream
  -- (one taken down lost its lease with it).
  if holder or m[3] ~= '1' then return redis.error_reply('LOST') end
  if not m[1] then return missing() end
  if m[1] ~= 'live' then return redis.error_reply('ENDED') end
end
if not m[1] then return missing() end
redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[2])
return m[2]
)lua";

// KEYS lease, meta. ARGV token.
inline constexpr const char* release = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  redis.call('HDEL', KEYS[2], 'leased')
end
return 1
)lua";

// KEYS lease. ARGV token. The meta's 'leased' stays: the stream then loads as orphaned.
inline constexpr const char* abandon = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 1
)lua";

// KEYS meta, hist, gone, lease. ARGV tombstone ms, channel.
inline constexpr const char* expire = RUXO_MISSING_STREAM R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return missing() end
redis.call('DEL', KEYS[1], KEYS[2], KEYS[4])
redis.call('SET', KEYS[3], string.format('%d', now()), 'PX', ARGV[1])
redis.call('PUBLISH', ARGV[2], 'x')
return 1
)lua";

// KEYS meta, hist, gone, lease, staged. ARGV tombstone ms, channel, removal channel, id.
// Takes the stream down: its followers hear "x" with the reason "removed", and every
// instance, on the removal channel, that the stream is gone (its upload stops there).
inline constexpr const char* remove = RUXO_MISSING_STREAM R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return missing() end
redis.call('DEL', KEYS[1], KEYS[2], KEYS[4], KEYS[5])
redis.call('SET', KEYS[3], 'removed', 'PX', ARGV[1])
redis.call('PUBLISH', ARGV[2], 'x\nremoved')
redis.call('PUBLISH', ARGV[3], ARGV[4])
return 1
)lua";

#undef RUXO_MISSING_STREAM

}  // namespace ruxo::server::redis_scripts
