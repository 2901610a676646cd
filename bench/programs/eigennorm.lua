local function sqrt(x)
  local g = x
  if g < 1.0 then g = 1.0 end
  for _ = 1, 60 do
    local n = 0.5 * (g + x / g)
    if n >= g then return g end
    g = n
  end
  return g
end
local function a(i, j)
  local ij = i + j
  return 1.0 / (ij * (ij + 1) / 2 + i + 1)
end
local function mul_av(v, out, n)
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + a(i, j) * v[j + 1] end
    out[i + 1] = s
  end
end
local function mul_atv(v, out, n)
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + a(j, i) * v[j + 1] end
    out[i + 1] = s
  end
end
local function mul_atav(v, out, tmp, n) mul_av(v, tmp, n); mul_atv(tmp, out, n) end
local n = 350
local u, v, t = {}, {}, {}
for i = 1, n do u[i] = 1.0; v[i] = 0.0; t[i] = 0.0 end
for _ = 1, 10 do mul_atav(u, v, t, n); mul_atav(v, u, t, n) end
local vbv, vv = 0.0, 0.0
for i = 1, n do vbv = vbv + u[i] * v[i]; vv = vv + v[i] * v[i] end
print(string.format("%d", math.floor(sqrt(vbv / vv) * 1000000000.0)))
