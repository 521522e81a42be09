function vt_case_table(table_path, messages_path)
% vt_case_table(table_path, messages_path): runs every case of the table of
% cases (tests/cases/calls.txt; its top says how a line reads) that Octave
% runs, and records each as one check. The messages a case names by key
% come from tests/common/messages.h.
  text = fileread(messages_path);
  tok = regexp(text, 'X\((\w+), "([^"]*)"\)', 'tokens');
  messages = struct();
  for i = 1:numel(tok)
    messages.(tok{i}{1}) = tok{i}{2};
  end
  vt_check('case table: messages read', numel(tok) > 0);

  lines = strsplit(fileread(table_path), "\n");
  lets = cell(0, 2);
  cases = 0;
  for li = 1:numel(lines)
    line = strtrim(lines{li});
    if isempty(line) || line(1) == '#'
      continue;
    end
    if strncmp(line, 'let ', 4)
      eq = find(line == '=', 1);
      lets(end + 1, :) = {strtrim(line(5:eq - 1)), strtrim(line(eq + 1:end))}; %#ok<AGROW>
      continue;
    end
    f = strtrim(strsplit(line, '|'));
    module = strtrim(f{2}(1:find(f{2} == '(', 1) - 1));
    name = sprintf('%s case: %s', module, f{1});
    if numel(f) == 4 && any(strcmp(strtrim(strsplit(f{4}(5:end), ',')), 'octave'))
      continue;
    end
    cases = cases + 1;
    [out, msg] = run_call(lets, f{2}, module);
    expect = f{3};
    if strncmp(expect, 'error ', 6)
      words = strsplit(strtrim(expect(7:end)), ' ');
      words = words(~cellfun(@isempty, words));
      key = words{1};
      if ~isfield(messages, key)
        vt_check([name ': message ' key ' known'], false);
        continue;
      end
      want = fill_message(messages.(key), words(2:end));
      vt_check(name, strcmp(msg, want), want, msg);
    elseif ~isempty(msg)
      vt_check(name, false, expect, ['error: ' msg]);
    elseif expect(1) == '='
      want = vt_case_eval(lets, strtrim(expect(2:end)));
      vt_check(name, vt_same(out, want), want, out);
    else
      words = strsplit(expect, ' ');
      ok = true;
      if numel(words) == 3
        dims = str2double(strsplit(words{3}, 'x'));
        ok = strcmp(class(out), words{2}) && isequal(size(out), dims);
      end
      vt_check(name, ok, expect, sprintf('%s %s', class(out), mat2str(size(out))));
    end
  end
  vt_check('case table: cases read', cases > 0);
end

function [out, msg] = run_call(lets, call, module)
% The call's output, or its error message without the "<module>: " that
% Octave puts before a module's message.
  out = [];
  msg = '';
  try
    out = vt_case_eval(lets, call);
  catch err
    msg = regexprep(err.message, ['^' module ': '], '');
    if isempty(msg)
      msg = '(empty message)';
    end
  end
end

function text = fill_message(template, words)
% The template with each %d and %s replaced by the next word; a count that
% does not match leaves a text no module raises, so the case fails.
  parts = regexp(template, '%[ds]', 'split');
  if numel(parts) ~= numel(words) + 1
    text = sprintf('(%d words for "%s")', numel(words), template);
    return;
  end
  text = parts{1};
  for k = 1:numel(words)
    text = [text words{k} parts{k + 1}]; %#ok<AGROW>
  end
end
