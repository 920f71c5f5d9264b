-- wrk script: GET of one 4 KiB range at a random offset of a chunk per
-- request. Arguments (after "--"): the chunk's size in bytes.
--   wrk -s range.lua http://127.0.0.1:PORT/path -- 67108864
local size = 64 * 1024 * 1024
local span = 4096

function init(args)
  if args[1] then size = tonumber(args[1]) end
  -- Each wrk thread has its own Lua state; seed them apart.
  math.randomseed(os.time() + (tonumber(tostring({}):match("0x(%x+)"), 16) or 0) % 100000)
end

function request()
  local start = math.random(0, size - span)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. start .. "-" .. (start + span - 1) })
end
