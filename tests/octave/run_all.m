% Runs every Octave test of the modules and prints one summary line,
%   octave: N passed, M failed
% The modules (vornmap.mex, vornstack.mex, vornfit.mex) must be on the path;
% scripts/test-octave puts <builddir>/octave there. Octave exits with 1 when
% a case failed or a suite could not run to its end.
addpath(fileparts(mfilename('fullpath')));
global VT_PASSED VT_FAILED
VT_PASSED = 0;
VT_FAILED = 0;
suites = {'test_cases', 'test_vornmap', 'test_vornmap_reference', 'test_vornstack', 'test_vornfit', ...
          'test_vornperm', 'test_vest'};
for si = 1:numel(suites)
  if isempty(which(suites{si}))
    vt_check([suites{si} ': suite file found'], false);
    continue;
  end
  try
    feval(suites{si});
  catch err
    vt_check([suites{si} ': ran to its end'], false, '(no error)', err.message);
  end
end
for m = {'vornmap', 'vornstack', 'vornfit', 'vornperm', 'vornperm_merge'}
  if exist(m{1}) ~= 3 %#ok<EXIST>
    vt_check([m{1} ': module found on the path'], false);
  end
end
printf('octave: %d passed, %d failed\n', VT_PASSED, VT_FAILED);
exit(VT_FAILED > 0);
