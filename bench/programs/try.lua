local function div(a, b) if b == 0 then error("division by zero") end return math.floor(a / b) end
local s = 0
for i = 0, 99999 do
  local ok, v = pcall(div, i, 0)
  if ok then s = s + v else s = s + 1 end
end
print(s)
