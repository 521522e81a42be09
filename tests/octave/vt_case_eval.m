function vt__value = vt_case_eval(vt__lets, vt__expr)
% The value of one expression of the table of cases, after the table's
% "let" names (a cell array of {name, expression} rows) are defined. The
% local names start with vt__ so that no table name can hide them.
  for vt__i = 1:size(vt__lets, 1)
    eval([vt__lets{vt__i, 1} ' = ' vt__lets{vt__i, 2} ';']);
  end
  vt__value = eval([vt__expr ';']);
end
