function test_vornperm()
% vornperm and vornperm_merge: an exhaustive sign-flip study against a
% reference built here from vornstack and the literal t formula, the
% pseudo-inverse, the result fields, threads and chunks bit for bit, one
% geometry in three forms, and the merge's refusals of computed chunks.
  randn('state', 3);
  rand('state', 3);
  dims = [4 3 2];
  V = prod(dims);
  N = 7;
  Y = randn(V, N) + 0.02;
  Y(1:8, :) = Y(1:8, :) + 1.2;
  X1 = ones(N, 1);
  quiet = struct('progress', false);

  % ---- exhaustive flips against the literal study ----
  res = vornperm(single(Y), X1, 1, dims, quiet);
  vt_check('vornperm one sample: 2^N flips, exhaustive', ...
           res.exhaustive && res.n_perm == 2 ^ N && strcmp(res.scheme, 'flip'), ...
           2 ^ N, res.n_perm);
  T = zeros(V, 2 ^ N);
  Ys = double(single(Y));
  for k = 1:2 ^ N
    s = 1 - 2 * bitget(k - 1, 1:N);
    Yk = Ys .* s;
    b = Yk * pinv(X1).';
    r = Yk - b * X1.';
    T(:, k) = b ./ sqrt(sum(r .^ 2, 2) / (N - 1) * (1 / N));
  end
  S = double(vornstack(single(T), 0.5, 2, 1, dims));
  vt_check('vornperm observed t equals the literal formula', vt_close(res.t, T(:, 1), 1e-5), T(:, 1), res.t);
  vt_check('vornperm observed TFCE equals vornstack of it', vt_close(res.tfce, S(:, 1), 1e-5), S(:, 1), res.tfce);
  mx = max(abs(S), [], 1).';
  p_fwe = mean(mx >= abs(S(:, 1)).', 1).';
  p_unc = mean(abs(S) >= abs(S(:, 1)), 2);
  vt_check('vornperm p_fwe from the maxima of every flip', isequal(res.p_fwe, p_fwe), p_fwe, res.p_fwe);
  vt_check('vornperm p_unc from every flip', isequal(res.p_unc, p_unc), p_unc, res.p_unc);
  vt_check('vornperm null_tfce is the sorted set of flip maxima', ...
           isequal(sort(single(res.null_tfce)), sort(single(mx))), sort(mx), sort(res.null_tfce));
  vt_check('vornperm counts / n_perm is p_unc', isequal(res.counts / res.n_perm, res.p_unc), p_unc, res.counts);
  vt_check('vornperm row 1 of the null is the observed', ...
           res.null_tfce(1) == max(abs(double(res.tfce))) && res.null_t(1) == max(abs(double(res.t))), ...
           max(abs(res.tfce)), res.null_tfce(1));

  % Benjamini-Hochberg as its paper states it, over the V elements
  [ps, order] = sort(res.p_unc);
  bh = zeros(V, 1);
  bh(order) = min(1, flipud(cummin(flipud(ps .* (V ./ (1:V).')))));
  vt_check('vornperm p_fdr is Benjamini-Hochberg of p_unc', vt_close(res.p_fdr, bh, 1e-15), bh, res.p_fdr);
  vt_check('vornperm counts_t / n_perm is p_unc_t', isequal(res.counts_t / res.n_perm, res.p_unc_t), ...
           res.counts_t, res.p_unc_t);
  vt_check('vornperm without correct_contrasts: V x 0 p_cfwe', ...
           isequal(size(res.p_cfwe), [V 0]) && ~res.correct_contrasts, [V 0], size(res.p_cfwe));

  % ---- fields and classes ----
  names = {'t', 'tfce', 'p_fwe', 'p_unc', 'p_fwe_t', 'null_tfce', 'null_t', 'counts', 'f', 'f_tfce', ...
           'f_p_fwe', 'f_p_unc', 'f_p_fwe_f', 'null_f_tfce', 'null_f', 'f_counts', ...
           'p_unc_t', 'counts_t', 'p_fdr', 'p_fdr_t', 'f_p_unc_f', 'f_counts_f', 'f_p_fdr', ...
           'f_p_fdr_f', 'p_cfwe', 'p_cfwe_t', 'f_p_cfwe', 'f_p_cfwe_f', ...
           'cluster_threshold', 'cluster_labels', 'null_clustere', 'null_clusterm', 'p_clustere', ...
           'p_clusterm', 'p_cfwe_clustere', 'p_cfwe_clusterm', 'f_cluster_threshold', ...
           'f_cluster_labels', 'null_f_clustere', 'null_f_clusterm', 'f_p_clustere', ...
           'f_p_clusterm', 'f_p_cfwe_clustere', 'f_p_cfwe_clusterm', 'clusters', 'n_perm', ...
           'perms', 'exhaustive', 'scheme', 'seed', 'E', 'H', 'tail', 'n_vg', ...
           'correct_contrasts', 'cluster_inference', 'connectivity', 'mask', 'digest', ...
           'p_fwe_gpd', 'p_fwe_t_gpd', 'f_p_fwe_gpd', 'f_p_fwe_f_gpd', 'p_fwe_gpdfit', ...
           'p_fwe_t_gpdfit', 'f_p_fwe_gpdfit', 'f_p_fwe_f_gpdfit', 'accel', 'save_rearrangements', ...
           'rearrangements'};
  vt_check('vornperm res fields', isequal(fieldnames(res).', names), names, fieldnames(res).');
  sizes = [size(res.f) size(res.f_tfce) size(res.f_p_fwe) size(res.f_counts) size(res.null_f_tfce) ...
           size(res.null_f) res.n_vg];
  vt_check('vornperm without F-tests: V x 0 and rows x 0 F fields, one variance group', ...
           isequal(sizes, [V 0 V 0 V 0 V 0 2 ^ N 0 2 ^ N 0 1]), [V 0 V 0 V 0 V 0 2 ^ N 0 2 ^ N 0 1], sizes);
  classes = {class(res.t), class(res.tfce), class(res.p_fwe), class(res.mask), class(res.exhaustive)};
  want = {'single', 'single', 'double', 'logical', 'logical'};
  vt_check('vornperm res classes', isequal(classes, want), want, classes);
  vt_check('vornperm perms, E, H, tail, seed defaults', ...
           isequal([res.perms res.E res.H res.tail res.seed], [1 2 ^ N 0.5 2 0 0]), ...
           [1 2 ^ N 0.5 2 0 0], [res.perms res.E res.H res.tail res.seed]);

  % ---- the default mask, and masked elements ----
  Ym = Y;
  Ym(3, :) = 0;
  Ym(5, 2) = NaN;
  r = vornperm(Ym, X1, 1, dims, quiet);
  out = ~r.mask;
  vt_check('vornperm default mask drops all-zero and non-finite elements', ...
           isequal(find(out).', [3 5]), [3 5], find(out).');
  vt_check('vornperm outside the mask: t, TFCE 0 and p 1', ...
           all(r.t(out) == 0) && all(r.tfce(out) == 0) && all(r.p_fwe(out) == 1) && all(r.p_unc(out) == 1) ...
           && all(r.p_fwe_t(out) == 1), 0, r.t(out));
  mask = true(V, 1);
  mask(10:V) = false;
  r = vornperm(Y, X1, 1, dims, struct('mask', mask, 'progress', false));
  vt_check('vornperm opts.mask is returned and applied', isequal(r.mask, mask) && all(r.tfce(~mask) == 0), ...
           mask, r.mask);

  % ---- a rank-deficient design through the pseudo-inverse ----
  g = [1 1 1 0 0 0 0].';
  Xd = [g 1 - g ones(N, 1)];
  c = [1 -1 0];
  r = vornperm(Y, Xd, c, dims, struct('n_perm', 10, 'progress', false));
  b = Y * pinv(Xd).';
  e = Y - b * Xd.';
  tl = (b * c.') ./ sqrt(sum(e .^ 2, 2) / (N - rank(Xd)) * (c * pinv(Xd.' * Xd) * c.'));
  vt_check('vornperm rank-deficient X: t by pinv', vt_close(r.t, tl, 1e-5), tl, r.t);
  vt_check('vornperm two groups: permutations by default', strcmp(r.scheme, 'perm'), 'perm', r.scheme);
  r = vornperm(Y, Xd, c, dims, struct('n_perm', 100, 'progress', false));
  vt_check('vornperm 3 + 4 identical rows: 35 distinct permutations', r.exhaustive && r.n_perm == 35, ...
           35, r.n_perm);

  % ---- threads, chunks, classes of Y: bit for bit ----
  Xc = [ones(N, 1) (1:N).' / N];
  C2 = [0 1; 0 -1];
  o = struct('n_perm', 60, 'scheme', 'both', 'seed', 5, 'progress', false);
  base = vornperm(single(Y), Xc, C2, dims, o);
  same_over_threads_and_chunks('vornperm', single(Y), Xc, C2, dims, o, base, [1 2 15 256], ...
                               {[31 60], [1 10], [11 30]});
  vt_check('vornperm_merge of one whole result is itself', isequal(vornperm_merge({base}), base), 1, 0);
  % The tail fitted on the merged null, the rearrangements kept in order.
  ot = struct('n_perm', 200, 'scheme', 'both', 'seed', 5, 'progress', false, 'accel', 'tail', ...
              'save_rearrangements', true);
  tb = vornperm(single(Y), Xc, C2, dims, ot);
  same_over_threads_and_chunks('vornperm accel tail, rearrangements kept', single(Y), Xc, C2, ...
                               dims, ot, tb, [1 3], {[101 200], [1 100]});
  vt_check('vornperm rearrangements: N x n_perm, the first the identity', ...
           isequal(size(tb.rearrangements), [N 200]) && isequal(tb.rearrangements(:, 1), (1:N).'), ...
           [N 200], size(tb.rearrangements));
  oc = setfield(o, 'correct_contrasts', true);
  cc = vornperm(single(Y), Xc, C2, dims, oc);
  same_over_threads_and_chunks('vornperm correct_contrasts', single(Y), Xc, C2, dims, oc, cc, [1 3], ...
                               {[1 40], [41 60]});
  % clusters: the same over threads and chunks, and the table's extents
  % those of the labels, its p from the null of the largest extents
  ol = setfield(oc, 'cluster_threshold', 0.8);
  cl = vornperm(single(Y), Xc, C2, dims, ol);
  same_over_threads_and_chunks('vornperm clusters', single(Y), Xc, C2, dims, ol, cl, [1 3], ...
                               {[1 40], [41 60]});
  tb = cl.clusters;
  sizes = zeros(numel(tb.size), 1);
  for i = 1:numel(tb.size)
    sizes(i) = sum(cl.cluster_labels(:, tb.test(i)) == tb.cluster(i));
  end
  pe = arrayfun(@(i) mean(cl.null_clustere(:, tb.test(i)) >= tb.size(i)), (1:numel(tb.size)).');
  vt_check('vornperm clusters: the table is the labels'' extents and their p', ...
           numel(tb.size) > 0 && isequal(sizes, tb.size) && isequal(pe, tb.p_clustere), ...
           tb.size, sizes);
  fam = max(cc.null_tfce, [], 2);
  want = reshape(mean(fam >= abs(double(cc.tfce(:))).', 1), V, 2);
  vt_check('vornperm p_cfwe: the maxima over both contrasts', isequal(cc.p_cfwe, want), want, cc.p_cfwe);
  % A seed beyond 2^53 comes as a uint64 and stays one, exactly, in every
  % chunk and in their merge.
  o.seed = intmax('uint64') - 1;
  a = vornperm(single(Y), Xc, C2, dims, setfield(o, 'perms', [1 25]));
  m = vornperm_merge({vornperm(single(Y), Xc, C2, dims, setfield(o, 'perms', [26 60])), a});
  vt_check('vornperm seed 2^64 - 2 as uint64: kept exactly through a merge', ...
           isa(m.seed, 'uint64') && m.seed == o.seed && isequal(a.seed, o.seed), o.seed, m.seed);
  o.seed = 5;
  rd = vornperm(double(single(Y)), Xc, C2, dims, o);
  vt_check('vornperm double Y of single values: the same maps', ...
           isequal(rd.t, base.t) && isequal(rd.tfce, base.tfce) && isequal(rd.p_fwe, base.p_fwe), ...
           base.t, rd.t);
  vt_check('vornperm double and single Y: different digests', ~strcmp(rd.digest, base.digest), ...
           'different', rd.digest);

  % ---- blocks, variance groups and F-tests: where each lands, threads and chunks ----
  % Four subjects under two conditions (rows 1-4 and 5-8), blocks the
  % subjects; contrasts: the condition both ways; F-tests: the first
  % contrast alone, and both (the same one-dimensional space); variance
  % groups: two groups of subjects, which the swaps within a subject keep
  % apart.
  Np = 8;
  Yp = randn(V, Np);
  Yp(1:6, 1:4) = Yp(1:6, 1:4) + 1;
  Xp = [kron([1; -1], ones(4, 1)) kron([1; 1], eye(4))];
  Cp = [1 0 0 0 0; -1 0 0 0 0];
  o = struct('n_perm', 40, 'scheme', 'perm', 'seed', 2, 'progress', false, ...
             'blocks', kron([1; 1], (1:4).'), 'ftests', [1 0; 1 1], 'vg', [3 3 9 9 3 3 9 9]);
  base = vornperm(single(Yp), Xp, Cp, dims, o);
  vt_check('vornperm F-tests: V x J maps, rows x J maxima, two variance groups', ...
           isequal([size(base.f) size(base.f_p_fwe_f) size(base.null_f) base.n_vg], [V 2 V 2 16 2 2]), ...
           [V 2 V 2 16 2 2], [size(base.f) size(base.f_p_fwe_f) size(base.null_f) base.n_vg]);
  vt_check('vornperm blocks: 2^4 swaps within the subjects, exhaustive', ...
           base.exhaustive && base.n_perm == 16, 16, base.n_perm);
  vt_check('vornperm an F-test of one contrast is its statistic squared', ...
           vt_close(base.f(:, 1), double(base.t(:, 1)) .^ 2, 1e-5) && isequal(base.f(:, 1), base.f(:, 2)), ...
           double(base.t(:, 1)) .^ 2, base.f(:, 1));
  S = double(vornstack(base.f, base.E, base.H, 0, dims));
  vt_check('vornperm f_tfce is the one-sided TFCE of f', vt_close(base.f_tfce, S, 1e-5), S, base.f_tfce);
  vt_check('vornperm F-tests: counts / n_perm is f_p_unc, row 1 of the null the observed', ...
           isequal(base.f_counts / 16, base.f_p_unc) && isequal(base.null_f(1, :), max(double(base.f))) ...
           && isequal(base.null_f_tfce(1, :), max(double(base.f_tfce))), base.f_p_unc, base.f_counts);
  relabelled = vornperm(single(Yp), Xp, Cp, dims, setfield(o, 'vg', [1 1 0 0 1 1 0 0]));
  vt_check('vornperm vg: only which rows share a group counts', isequal(relabelled, base), ...
           base.digest, relabelled.digest);
  parts = same_over_threads_and_chunks('vornperm F-tests', single(Yp), Xp, Cp, dims, o, base, [1 3], ...
                                       {[9 16], [1 3], [4 8]});
  other = vornperm(single(Yp), Xp, Cp, dims, setfield(o, 'ftests', [1 1]));
  vt_check('vornperm the F-tests are part of the digest', ~strcmp(other.digest, base.digest), ...
           'different', other.digest);
  bad = rmfield(parts{1}, 'null_f');
  got = '(no error)';
  try
    vornperm_merge({bad, parts{2:3}});
  catch err
    got = regexprep(err.message, '^vornperm_merge: ', '');
  end
  want = 'parts{1} is not a vornperm result: a field is missing or has the wrong class or size.';
  vt_check('vornperm_merge: an F-test field missing', strcmp(got, want), want, got);

  % ---- one mesh as faces and as a sparse adjacency ----
  faces = [1 2 3; 2 3 4; 4 5 6; 6 7 8; 8 9 10; 1 10 5; 11 12 13; 13 14 15; 15 16 17];
  Vm = 20;
  Ymesh = randn(Vm, N) + 0.3;
  A = sparse(faces(:, [1 2 3 1 2 3]), faces(:, [2 3 1 3 1 2]), 1, Vm, Vm);
  A = double(A + A.' > 0);
  rf = vornperm(Ymesh, X1, 1, faces, quiet);
  ra = vornperm(Ymesh, X1, 1, A, quiet);
  rl = vornperm(Ymesh, X1, 1, logical(A + speye(Vm)), quiet);
  same = @(a, b) isequal(a.tfce, b.tfce) && isequal(a.p_fwe, b.p_fwe) && isequal(a.null_tfce, b.null_tfce);
  vt_check('vornperm faces and their adjacency: the same study', same(rf, ra), rf.p_fwe, ra.p_fwe);
  vt_check('vornperm logical adjacency with a diagonal: the same study', same(rf, rl), rf.p_fwe, rl.p_fwe);
  vt_check('vornperm mesh default E = 1', rf.E == 1 && ra.E == 1, 1, rf.E);

  % ---- merge refusals (the bad calls a host can write are in the table of cases) ----
  o = struct('n_perm', 60, 'scheme', 'both', 'seed', 5, 'progress', false);
  chunk = @(range, seed) vornperm(single(Y), Xc, C2, dims, setfield(setfield(o, 'perms', range), 'seed', seed));
  a = chunk([1 20], 5);
  bad = a;
  bad = rmfield(bad, 'counts');
  cases = {
    'not a result',           @() vornperm_merge({a, 5}), 'parts{2} is not a vornperm result: a field is missing or has the wrong class or size.'
    'field missing',          @() vornperm_merge({bad}), 'parts{1} is not a vornperm result: a field is missing or has the wrong class or size.'
    'another seed',           @() vornperm_merge({a, chunk([21 60], 6)}), 'Chunk 2 comes from other data, design, settings or seed than chunk 1 (their digests differ).'
    'overlap',                @() vornperm_merge({a, chunk([15 60], 5)}), 'Chunks overlap: rearrangements 15 to 20 are in more than one chunk (chunk 2 among them).'
    'gap',                    @() vornperm_merge({a, chunk([31 60], 5)}), 'Rearrangements 21 to 30 are in no chunk.'
    'end missing',            @() vornperm_merge({a}), 'Rearrangements 21 to 60 are in no chunk.'
  };
  for i = 1:size(cases, 1)
    got = '(no error)';
    try
      cases{i, 2}();
    catch err
      got = regexprep(err.message, '^vornperm_merge: ', '');
    end
    vt_check(['vornperm_merge: ' cases{i, 1}], strcmp(got, cases{i, 3}), cases{i, 3}, got);
  end
end

% base again, bit for bit, for every thread count in threads and for the
% chunks ranges merged (given in any order); the chunks, in their order.
function parts = same_over_threads_and_chunks(label, Y, X, C, dims, o, base, threads, ranges)
  for n = threads
    o.n_threads = n;
    got = vornperm(Y, X, C, dims, o);
    vt_check(sprintf('%s, n_threads %d: the same bits', label, n), isequal(got, base), ...
             base.null_tfce, got.null_tfce);
  end
  o = rmfield(o, 'n_threads');
  parts = cell(1, numel(ranges));
  for k = 1:numel(ranges)
    o.perms = ranges{k};
    parts{k} = vornperm(Y, X, C, dims, o);
  end
  m = vornperm_merge(parts);
  vt_check(sprintf('%s: vornperm_merge of %d chunks equals one call', label, numel(ranges)), ...
           isequal(m, base), base.null_tfce, m.null_tfce);
end
