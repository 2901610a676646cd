-- Square roots by the same Newton iteration as the Kestrune program.
local function sqrt(x)
  if x <= 0.0 then return 0.0 end
  local g = x
  if g < 1.0 then g = 1.0 end
  for _ = 1, 40 do
    local n = 0.5 * (g + x / g)
    if n >= g then return g end
    g = n
  end
  return g
end
local function trunc(v) if v < 0 then return math.ceil(v) end return math.floor(v) end
local pi = 3.141592653589793
local mass = 4.0 * pi * pi
local dp = 365.24
local x = {0.0, 4.84143144246472090, 8.34336671824457987, 12.894369562139131, 15.379697114850917}
local y = {0.0, -1.16032004402742839, 4.12479856412430479, -15.111151401698631, -25.919314609987964}
local z = {0.0, -0.103622044471123109, -0.403523417114321381, -0.22330757889265573, 0.17925877295037118}
local vx = {0.0, 0.00166007664274403694 * dp, -0.00276742510726862411 * dp, 0.00296460137564761618 * dp, 0.00268067772490389322 * dp}
local vy = {0.0, 0.00769901118419740425 * dp, 0.00499852801234917238 * dp, 0.0023784717395948095 * dp, 0.00162824170038242295 * dp}
local vz = {0.0, -0.0000690460016972063023 * dp, 0.0000230417297573763929 * dp, -0.0000296589568540237556 * dp, -0.0000951592254519715870 * dp}
local m = {mass, 0.000954791938424326609 * mass, 0.000285885980666130812 * mass, 0.0000436624404335156298 * mass, 0.0000515138902046611451 * mass}
local n = #x
local function energy()
  local e = 0.0
  for i = 1, n do
    e = e + 0.5 * m[i] * (vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i])
    for j = i + 1, n do
      local dx, dy, dz = x[i] - x[j], y[i] - y[j], z[i] - z[j]
      e = e - m[i] * m[j] / sqrt(dx * dx + dy * dy + dz * dz)
    end
  end
  return e
end
local function advance(dt)
  for i = 1, n do
    for j = i + 1, n do
      local dx, dy, dz = x[i] - x[j], y[i] - y[j], z[i] - z[j]
      local d2 = dx * dx + dy * dy + dz * dz
      local mag = dt / (d2 * sqrt(d2))
      vx[i] = vx[i] - dx * m[j] * mag
      vy[i] = vy[i] - dy * m[j] * mag
      vz[i] = vz[i] - dz * m[j] * mag
      vx[j] = vx[j] + dx * m[i] * mag
      vy[j] = vy[j] + dy * m[i] * mag
      vz[j] = vz[j] + dz * m[i] * mag
    end
  end
  for i = 1, n do
    x[i] = x[i] + dt * vx[i]
    y[i] = y[i] + dt * vy[i]
    z[i] = z[i] + dt * vz[i]
  end
end
local px, py, pz = 0.0, 0.0, 0.0
for i = 1, n do
  px = px + vx[i] * m[i]; py = py + vy[i] * m[i]; pz = pz + vz[i] * m[i]
end
vx[1] = 0.0 - px / mass; vy[1] = 0.0 - py / mass; vz[1] = 0.0 - pz / mass
print(string.format("%d", trunc(energy() * 1000000000.0)))
for _ = 1, 100000 do advance(0.01) end
print(string.format("%d", trunc(energy() * 1000000000.0)))
