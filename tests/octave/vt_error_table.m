function vt_error_table(prefix, cases)
% Runs a table of {name, call, expected message} and checks that each call
% fails with exactly that message.
  for i = 1:size(cases, 1)
    got = vt_err(cases{i, 2});
    vt_check([prefix ': ' cases{i, 1}], strcmp(got, cases{i, 3}), cases{i, 3}, got);
  end
end
