local ops = {}
for i = 0, 19 do ops[i + 1] = { tag = i, k = i } end
local s = 0
for i = 0, 9999999 do
  local o = ops[i % 20 + 1]
  local t = o.tag
  if t == 0 then s = s + o.k + 0
  elseif t == 1 then s = s + o.k + 1
  elseif t == 2 then s = s + o.k + 2
  elseif t == 3 then s = s + o.k + 3
  elseif t == 4 then s = s + o.k + 4
  elseif t == 5 then s = s + o.k + 5
  elseif t == 6 then s = s + o.k + 6
  elseif t == 7 then s = s + o.k + 7
  elseif t == 8 then s = s + o.k + 8
  elseif t == 9 then s = s + o.k + 9
  elseif t == 10 then s = s + o.k + 10
  elseif t == 11 then s = s + o.k + 11
  elseif t == 12 then s = s + o.k + 12
  elseif t == 13 then s = s + o.k + 13
  elseif t == 14 then s = s + o.k + 14
  elseif t == 15 then s = s + o.k + 15
  elseif t == 16 then s = s + o.k + 16
  elseif t == 17 then s = s + o.k + 17
  elseif t == 18 then s = s + o.k + 18
  elseif t == 19 then s = s + o.k + 19
  end
end
print(s)
