function test_vest()
% vorn_read_vest: FSL's four kinds of VEST file as FSL's tools write them
% (headers skipped or checked, names kept, any line end), and a malformed
% file refused with its path, line and column.
  d = tempname();
  mkdir(d);
  cleanup = onCleanup(@() rmdir(d, 's'));
  tab = sprintf('\t');

  % ---- files that read (name, text, matrix, names) ----
  good = {
    'design.mat', ['/NumWaves' tab '2\n/NumPoints' tab '3\n/PPheights' tab tab '1.0e+00' tab ...
                   '2.5e+00\n\n/Matrix\n1.000000e+00' tab '0.000000e+00' tab '\n1 1\n1 2.5\n'], ...
                  [1 0; 1 1; 1 2.5], {''; ''; ''};
    'design.con', ['/ContrastName1' tab 'group A > B\n/ContrastName2' tab 'age\n/NumWaves 2\n' ...
                   '/NumContrasts 2\n/RequiredEffect 1 1\n\n/Matrix\n1 -1\n0 1\n'], ...
                  [1 -1; 0 1], {'group A > B'; 'age'};
    'partial.con', '/ContrastName2 second\n/NumWaves 1\n/Matrix\n1\n-1\n', [1; -1], {''; 'second'};
    'design.fts', '/NumWaves 3\n/NumContrasts 1\n\n/Matrix\n1 1 0\n', [1 1 0], {''};
    'design.grp', '/NumWaves 1\n/NumPoints 3\n/Matrix\n1\n1\n2\n', [1; 1; 2], {''; ''; ''};
    'crlf.mat', '# by hand\r\n/NumWaves 2\r\n/Matrix\r\n1 0 # a row\r\n+1 .5e1\r\n', ...
                [1 0; 1 5], {''; ''};
    'cr.mat', '/NumWaves 1\r/Matrix\r-2\r3\r', [-2; 3], {''; ''};
  };
  for i = 1:size(good, 1)
    path = write_file(d, good{i, 1}, good{i, 2});
    try
      [M, names] = vorn_read_vest(path);
      vt_check(['vorn_read_vest reads ' good{i, 1}], isequal(M, good{i, 3}) && ...
               isequal(names, good{i, 4}), {good{i, 3}, good{i, 4}}, {M, names});
    catch err
      vt_check(['vorn_read_vest reads ' good{i, 1}], false, '(no error)', err.message);
    end
  end

  % ---- malformed files (name, text, the message after the path) ----
  bad = {
    'word.mat', '/NumWaves 2\n/Matrix\n1 2\n3 x\n', ...
                ':4:3: expected a number in the matrix, found ''x''.';
    'short.mat', '/NumWaves 2\n/Matrix\n1 2\n3\n', ...
                 ':4:1: 1 value in a row of the matrix, but line 3 has 2 (every row needs as many).';
    'nan.mat', '/Matrix\n1 NaN\n', ':2:3: ''NaN'' in the matrix is not a finite number.';
    'waves.mat', '/NumWaves 3\n/Matrix\n1 2\n', ...
                 ':1:1: /NumWaves is 3, but the rows after /Matrix have 2 values.';
    'points.mat', '/NumWaves 1\n/NumPoints 3\n/Matrix\n1\n2\n', ...
                  ':2:1: /NumPoints is 3, but /Matrix is followed by 2 rows.';
    'count.mat', '/NumWaves two\n/Matrix\n1\n', ':1:11: expected one whole number after /NumWaves.';
    'plain.txt', '1 2\n3 4\n', [':1:1: expected a header line starting with / (such as ' ...
                 '/NumWaves) or /Matrix before the rows of a VEST file.'];
    'late.mat', '/Matrix\n1\n/NumPoints 1\n', ...
                ':3:1: a header line after /Matrix (line 1); the headers come first.';
    'names.con', '/ContrastName3 c\n/Matrix\n1\n', ...
                 ':1:1: /ContrastName3, but the file has 1 row after /Matrix.';
    'empty.mat', '/NumWaves 1\n/Matrix\n', ':2: no rows after /Matrix; the matrix is empty.';
    'nomatrix.mat', '/NumWaves 1\n', ': no /Matrix line, so no rows; not a VEST file.';
  };
  for i = 1:size(bad, 1)
    path = write_file(d, bad{i, 1}, bad{i, 2});
    want = [path bad{i, 3}];
    got = '(no error)';
    try
      vorn_read_vest(path);
    catch err
      got = err.message;
    end
    vt_check(['vorn_read_vest refuses ' bad{i, 1}], strcmp(got, want), want, got);
  end
  got = '(no error)';
  try
    vorn_read_vest(fullfile(d, 'absent.mat'));
  catch err
    got = err.message;
  end
  want = [fullfile(d, 'absent.mat') ': cannot be opened (no such file, or not readable).'];
  vt_check('vorn_read_vest refuses a missing file', strcmp(got, want), want, got);
end

function path = write_file(d, name, text)
  path = fullfile(d, name);
  fid = fopen(path, 'wb');
  fwrite(fid, sprintf(strrep(text, '%', '%%')));
  fclose(fid);
end
