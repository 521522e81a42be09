function ok = vt_check(name, ok, expected, got)
% vt_check(name, ok [, expected, got]): records one case as passed or failed.
% A failing case is printed with its name and, when given, what was expected
% and what came back.
  global VT_PASSED VT_FAILED
  if isempty(VT_PASSED), VT_PASSED = 0; VT_FAILED = 0; end
  ok = isequal(ok, true) || (islogical(ok) && ~isempty(ok) && all(ok(:)));
  if ok
    VT_PASSED = VT_PASSED + 1;
  else
    VT_FAILED = VT_FAILED + 1;
    printf('FAIL %s\n', name);
    if nargin >= 4
      printf('     expected: %s\n', vt_show(expected));
      printf('     got:      %s\n', vt_show(got));
    end
  end
end
