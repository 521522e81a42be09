function ok = vt_same(a, b)
% True when a and b have the same class, the same size and the same bits
% (so NaN equals NaN, and +0 differs from -0).
  ok = strcmp(class(a), class(b)) && isequal(size(a), size(b)) ...
       && ~issparse(a) && ~issparse(b) && isreal(a) && isreal(b);
  if ok && ~isempty(a)
    if islogical(a) || ischar(a)
      ok = isequal(a, b);
    else
      ok = isequal(typecast(a(:), 'uint8'), typecast(b(:), 'uint8'));
    end
  end
end
