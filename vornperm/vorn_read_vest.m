function [M, names] = vorn_read_vest(path)
%VORN_READ_VEST  Read an FSL VEST text file: design.mat, .con, .fts or .grp.
%   [M, names] = vorn_read_vest(path) returns the matrix after the file's
%   /Matrix line as a double array, one row a line, and names, a cell array
%   of one character row per row of M: the /ContrastName<k> of a .con file,
%   '' where the file names none (every name '' for a .mat, .fts or .grp).
%
%   The headers before /Matrix are checked against the rows: /NumWaves is
%   the number of columns, /NumPoints (design.mat, design.grp) or
%   /NumContrasts (design.con, design.fts) the number of rows; others, such
%   as /PPheights and /RequiredEffect, are skipped. Lines may end in LF,
%   CRLF or CR, values are separated by blanks or tabs, and # starts a
%   comment.
%
%   A malformed file raises an error whose message names the file, the line
%   and the column of the fault and what was expected there, as in
%     design.mat:14:5: expected a number in the matrix, found 'O.5'
%
%   With vornperm, for a design made by FSL's Glm:
%     X = vorn_read_vest('design.mat');
%     [C, names] = vorn_read_vest('design.con');
%     F = vorn_read_vest('design.fts');
%     res = vornperm(Y, X, C, dims, struct('ftests', F));
%     % res.p_fwe(:, k) is contrast names{k}
%   examples/fsl_design.m is a whole study read from such files.
%
%   See also VORNPERM.

  if nargin ~= 1 || ~ischar(path) || size(path, 1) ~= 1
    error('vorn:vest', 'Usage: [M, names] = vorn_read_vest(path), path a character row.');
  end
  fid = fopen(path, 'rb');
  if fid < 0
    error('vorn:vest', '%s: cannot be opened (no such file, or not readable).', path);
  end
  bytes = fread(fid, Inf, 'uint8=>char').';
  fclose(fid);
  if any(bytes == char(0))
    error('vorn:vest', '%s: a binary file, not a VEST text file.', path);
  end
  text = strrep(strrep(bytes, sprintf('\r\n'), sprintf('\n')), sprintf('\r'), sprintf('\n'));
  lines = regexp(text, '\n', 'split');

  counts = struct('NumWaves', [], 'NumPoints', [], 'NumContrasts', []);
  count_line = struct('NumWaves', 0, 'NumPoints', 0, 'NumContrasts', 0);
  named = zeros(0, 2);          % [k line] of each /ContrastName<k>
  name_text = {};
  matrix_line = 0;
  rows = {};
  row_lines = [];
  for n = 1:numel(lines)
    line = lines{n};
    hash = find(line == '#', 1);
    if ~isempty(hash), line = line(1:hash - 1); end
    [tokens, starts] = regexp(line, '[^ \t]+', 'match', 'start');
    if isempty(tokens), continue; end
    if matrix_line == 0
      key = tokens{1};
      if key(1) ~= '/'
        fail(path, n, starts(1), ['expected a header line starting with / (such as ' ...
             '/NumWaves) or /Matrix before the rows of a VEST file']);
      end
      if strcmp(key, '/Matrix')
        if numel(tokens) > 1
          fail(path, n, starts(2), 'expected nothing after /Matrix on its line');
        end
        matrix_line = n;
      elseif any(strcmp(key(2:end), fieldnames(counts)))
        if numel(tokens) ~= 2 || isempty(regexp(tokens{2}, '^\d+$', 'once'))
          if numel(tokens) > 1, at = starts(2); else, at = numel(key) + 1; end
          fail(path, n, at, ['expected one whole number after ' key]);
        end
        counts.(key(2:end)) = str2double(tokens{2});
        count_line.(key(2:end)) = n;
      else
        k = regexp(key, '^/ContrastName(\d+)$', 'tokens', 'once');
        if ~isempty(k)
          named(end + 1, :) = [str2double(k{1}) n]; %#ok<AGROW>
          rest = strtrim(line(starts(1) + numel(key):end));
          name_text{end + 1} = rest; %#ok<AGROW>
        end
      end
      continue;
    end
    if tokens{1}(1) == '/'
      fail(path, n, starts(1), sprintf(['a header line after /Matrix (line %d); the headers ' ...
           'come first'], matrix_line));
    end
    values = zeros(1, numel(tokens));
    for i = 1:numel(tokens)
      values(i) = number(path, n, starts(i), tokens{i});
    end
    if ~isempty(rows) && numel(values) ~= numel(rows{1})
      if numel(values) > numel(rows{1}), at = starts(numel(rows{1}) + 1); else, at = starts(end); end
      fail(path, n, at, sprintf(['%s in a row of the matrix, but line %d has %d ' ...
           '(every row needs as many)'], plural(numel(values), 'value'), row_lines(1), ...
           numel(rows{1})));
    end
    rows{end + 1} = values; %#ok<AGROW>
    row_lines(end + 1) = n; %#ok<AGROW>
  end
  if matrix_line == 0
    error('vorn:vest', '%s: no /Matrix line, so no rows; not a VEST file.', path);
  end
  if isempty(rows)
    error('vorn:vest', '%s:%d: no rows after /Matrix; the matrix is empty.', path, matrix_line);
  end
  M = vertcat(rows{:});
  if ~isempty(counts.NumWaves) && counts.NumWaves ~= size(M, 2)
    fail(path, count_line.NumWaves, 1, sprintf(['/NumWaves is %d, but the rows after /Matrix ' ...
         'have %s'], counts.NumWaves, plural(size(M, 2), 'value')));
  end
  for key = {'NumPoints', 'NumContrasts'}
    c = counts.(key{1});
    if ~isempty(c) && c ~= size(M, 1)
      fail(path, count_line.(key{1}), 1, sprintf('/%s is %d, but /Matrix is followed by %s', ...
           key{1}, c, plural(size(M, 1), 'row')));
    end
  end
  names = repmat({''}, size(M, 1), 1);
  for i = 1:size(named, 1)
    if named(i, 1) < 1 || named(i, 1) > size(M, 1)
      fail(path, named(i, 2), 1, sprintf('/ContrastName%d, but the file has %s after /Matrix', ...
           named(i, 1), plural(size(M, 1), 'row')));
    end
    names{named(i, 1)} = name_text{i};
  end
end

function v = number(path, line, column, token)
% A value of the matrix: a number as text formats write one, finite.
  if isempty(regexp(token, '^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$', 'once'))
    if ~isempty(regexpi(token, '^[+-]?(nan|inf|infinity)$', 'once'))
      fail(path, line, column, sprintf('''%s'' in the matrix is not a finite number', token));
    end
    fail(path, line, column, sprintf('expected a number in the matrix, found ''%s''', ...
         token(1:min(end, 40))));
  end
  v = str2double(token);
  if ~isfinite(v)
    fail(path, line, column, sprintf('''%s'' in the matrix is not a finite number', token));
  end
end

function text = plural(n, word)
  text = sprintf('%d %s', n, word);
  if n ~= 1, text = [text 's']; end
end

function fail(path, line, column, text)
  error('vorn:vest', '%s:%d:%d: %s.', path, line, column, text);
end
