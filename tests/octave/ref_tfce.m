function out = ref_tfce(t, E, H, nbrs, calc_neg)
% Brute-force TFCE: for each distinct positive level h (ascending), the
% connected components of {v >= h} are found by breadth-first search over
% the neighbour lists nbrs (cell array, 1-based), and every element of a
% component of area a gains a^E * (h^(H+1) - h_prev^(H+1)) / (H+1).
% With calc_neg the negated map is enhanced too and subtracted. Values are
% rounded to single first, as the modules do; the result is double.
  if nargin < 5, calc_neg = 1; end
  v = double(single(t(:)));
  out = one_sign(max(v, 0), E, H, nbrs);
  if calc_neg
    out = out - one_sign(max(-v, 0), E, H, nbrs);
  end
  out = reshape(out, size(t));
end

function out = one_sign(v, E, H, nbrs)
  n = numel(v);
  out = zeros(n, 1);
  levels = unique(v(v > 0));
  prev = 0;
  H1 = H + 1;
  for li = 1:numel(levels)
    h = levels(li);
    inset = v >= h;
    label = zeros(n, 1);
    queue = zeros(n, 1);
    for s = find(inset).'
      if label(s), continue; end
      label(s) = s;
      queue(1) = s;
      head = 1;
      tail = 1;
      while head <= tail
        p = queue(head);
        head = head + 1;
        for q = nbrs{p}
          if inset(q) && ~label(q)
            label(q) = s;
            tail = tail + 1;
            queue(tail) = q;
          end
        end
      end
      members = queue(1:tail);
      out(members) = out(members) + tail^E * (h^H1 - prev^H1) / H1;
    end
    prev = h;
  end
end
