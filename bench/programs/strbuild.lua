local parts, sum = {}, 0
for i = 0, 299999 do
  local piece = string.format("%d:", i) .. string.format("%d", i * 7 % 1000) .. ";"
  sum = sum + #piece
  parts[#parts + 1] = piece
end
local all = table.concat(parts)
print(string.format("%d %d %s", #all, sum, all:sub(1001, 1024)))
