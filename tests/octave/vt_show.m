function s = vt_show(x)
% A one-line description of a value for failure reports.
  if ischar(x) && (isrow(x) || isempty(x))
    s = ['"' x '"'];
    return;
  end
  sz = sprintf('%dx', size(x));
  sz = sz(1:end-1);
  if isnumeric(x) || islogical(x)
    v = x(:).';
    more = '';
    if numel(v) > 12
      v = v(1:12);
      more = ' ...';
    end
    if isempty(v)
      body = '[]';
    else
      body = mat2str(double(v), 9);
    end
    if issparse(x), body = ['sparse ' body]; end
    s = sprintf('%s %s %s%s', class(x), sz, body, more);
  else
    s = sprintf('%s %s', class(x), sz);
  end
end
