-- Lua tables do not keep insertion order: the twin keeps the order in an
-- array of keys with positions, as a program that needs the order would.
local n = tonumber(arg and arg[1]) or 400000
local m, pos, order, nk = {}, {}, {}, 0
local function set(k, v)
  if m[k] == nil then nk = nk + 1; order[nk] = k; pos[k] = nk end
  m[k] = v
end
local function remove(k)
  if m[k] ~= nil then m[k] = nil; order[pos[k]] = false; pos[k] = nil end
end
for i = 0, n - 1 do set(i * 7, i) end
local s = 0
for i = 0, n - 1 do s = s + m[i * 7] end
for i = 0, n - 1, 2 do remove(i * 7) end
for i = 0, math.floor(n / 2) - 1 do set(i * 7 + 3, i) end
local w, k, cnt = 0, 0, 0
for j = 1, nk do
  local key = order[j]
  if key then
    k = k + 1
    w = (w + (key % 1000) * k + m[key]) % 1000000007
  end
end
for _ in pairs(m) do cnt = cnt + 1 end
print(cnt)
print(s)
print(w)
