local parts = {}
local seed = 42
for i = 1, 300000 do
  seed = seed * 16807 % 2147483647
  local r = seed % 1000
  local w = math.floor(r * r / 1000)
  parts[i] = "w" .. string.format("%d", w) .. "x"
end
local text = table.concat(parts, " ")
local counts, order, total = {}, {}, 0
for word in text:gmatch("%S+") do
  local c = counts[word]
  if c then counts[word] = c + 1 else counts[word] = 1; order[#order + 1] = word end
  total = total + 1
end
local check = 0
for k, word in ipairs(order) do
  check = (check + counts[word] * k + #word) % 1000000007
end
print(string.format("%d words, %d distinct, %d bytes, check %d", total, #order, #text, check))
