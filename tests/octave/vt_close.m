function ok = vt_close(got, ref, rtol)
% True when got has ref's size and every element is within rtol of ref,
% relative to the element's magnitude (NaN matches NaN, Inf matches Inf).
  ok = isequal(size(got), size(ref));
  if ~ok, return; end
  g = double(got(:));
  r = double(ref(:));
  same = (g == r) | (isnan(g) & isnan(r));
  near = abs(g - r) <= rtol * abs(r);
  ok = all(same | near);
end
