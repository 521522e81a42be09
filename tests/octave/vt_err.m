function msg = vt_err(fn)
% Runs fn() and returns the error message it raised, with the leading
% "<module>: " that Octave puts before a module's message removed, or
% '(no error)' when the call returned.
  try
    fn();
    msg = '(no error)';
  catch err
    msg = regexprep(err.message, '^(vornmap|vornstack|vornfit|vornperm_merge|vornperm): ', '');
  end
end
