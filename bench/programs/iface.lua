local Sq = {}; Sq.__index = Sq
function Sq.area(self) return self.s * self.s end
local Rc = {}; Rc.__index = Rc
function Rc.area(self) return self.w * self.h end
local a = setmetatable({ s = 3 }, Sq)
local b = setmetatable({ w = 2, h = 5 }, Rc)
local t = 0
for i = 1, 5000000 do t = t + a:area() + b:area() end
print(t)
