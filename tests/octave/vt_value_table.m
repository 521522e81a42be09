function vt_value_table(prefix, cases)
% Runs a table of {name, call, expected value} and checks that each call
% returns exactly the expected array (class, size and bits).
  for i = 1:size(cases, 1)
    name = [prefix ': ' cases{i, 1}];
    try
      got = cases{i, 2}();
    catch err
      vt_check(name, false, cases{i, 3}, ['error: ' err.message]);
      continue;
    end
    vt_check(name, vt_same(got, cases{i, 3}), cases{i, 3}, got);
  end
end
