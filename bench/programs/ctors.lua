local function conf(id)
  return { name = "default", port = 8080, retries = 3, verbose = false, tags = {}, id = id }
end
local s = 0
for i = 0, 999999 do
  local c = conf(i)
  s = s + c.port + c.retries + #c.name + #c.tags + c.id
end
print(s)
