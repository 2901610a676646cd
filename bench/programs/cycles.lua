local s = 0
for i = 0, 999999 do
  local a = { v = i }
  local b = { v = 1, next = a }
  a.next = b
  s = s + a.v + b.v
end
print(s)
