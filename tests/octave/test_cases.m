function test_cases()
% The table of cases (tests/cases/calls.txt) through the Octave modules.
  here = fileparts(mfilename('fullpath'));
  root = fileparts(fileparts(here));
  vt_case_table(fullfile(root, 'tests', 'cases', 'calls.txt'), ...
                fullfile(root, 'tests', 'common', 'messages.h'));
end
