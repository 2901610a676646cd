local s = 0
for i = 0, 9999999 do
  local p = { x = i, y = 2 }
  s = s + p.x * p.y
end
print(s)
