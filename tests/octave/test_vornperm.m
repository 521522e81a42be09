function test_vornperm()
% vornperm and vornperm_merge: an exhaustive sign-flip study against a
% reference built here from vornstack and the literal t formula, the
% pseudo-inverse, the result fields, threads and chunks bit for bit, one
% geometry in three forms, and every message as a table.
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

  % ---- fields and classes ----
  names = {'t', 'tfce', 'p_fwe', 'p_unc', 'p_fwe_t', 'null_tfce', 'null_t', 'counts', 'n_perm', ...
           'perms', 'exhaustive', 'scheme', 'seed', 'E', 'H', 'tail', 'mask', 'digest'};
  vt_check('vornperm res fields', isequal(fieldnames(res).', names), names, fieldnames(res).');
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
  for n = [1 2 15 256]
    o.n_threads = n;
    got = vornperm(single(Y), Xc, C2, dims, o);
    vt_check(sprintf('vornperm n_threads %d: the same bits', n), isequal(got, base), base.p_fwe, got.p_fwe);
  end
  o = rmfield(o, 'n_threads');
  parts = {};
  for range = {[31 60], [1 10], [11 30]}
    o.perms = range{1};
    parts{end + 1} = vornperm(single(Y), Xc, C2, dims, o); %#ok<AGROW>
  end
  m = vornperm_merge(parts);
  vt_check('vornperm_merge of three chunks equals one call', isequal(m, base), base.null_tfce, m.null_tfce);
  vt_check('vornperm_merge of one whole result is itself', isequal(vornperm_merge({base}), base), 1, 0);
  o = rmfield(o, 'perms');
  rd = vornperm(double(single(Y)), Xc, C2, dims, o);
  vt_check('vornperm double Y of single values: the same maps', ...
           isequal(rd.t, base.t) && isequal(rd.tfce, base.tfce) && isequal(rd.p_fwe, base.p_fwe), ...
           base.t, rd.t);
  vt_check('vornperm double and single Y: different digests', ~strcmp(rd.digest, base.digest), ...
           'different', rd.digest);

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

  % ---- every message ----
  usage = 'Usage: res = vornperm(Y, X, C, geom [, opts])';
  ym = 'Y must be a real single or double V x N matrix, one map per column.';
  xm = 'X must be a real double N x P matrix, one row per column of Y.';
  cm = 'C must be a real double K x P matrix, one contrast per row, with as many columns as X.';
  gm = 'geom must be grid sizes [nx ny nz], an F x 3 face list or a V x V sparse adjacency matrix.';
  pm = 'prod(geom) does not match the number of rows of Y.';
  opt = @(varargin) struct(varargin{:});
  cases = {
    'three arguments',        @() vornperm(Y, X1, 1), usage
    'int16 Y',                @() vornperm(int16(Y), X1, 1, dims), ym
    'complex Y',              @() vornperm(complex(Y, 1), X1, 1, dims), ym
    '3-D Y',                  @() vornperm(ones(2, 2, 2), X1, 1, dims), ym
    'single X',               @() vornperm(Y, single(X1), 1, dims), xm
    'X rows',                 @() vornperm(Y, ones(N + 1, 1), 1, dims), xm
    'C columns',              @() vornperm(Y, X1, [1 0], dims), cm
    'single C',               @() vornperm(Y, X1, single(1), dims), cm
    'no contrast',            @() vornperm(Y, X1, zeros(0, 1), dims), 'C must have at least one row.'
    'zero contrast',          @() vornperm(Y, Xc, [1 0; 0 0], dims), 'Contrast 2 (row 2 of C) is all zeros.'
    'not estimable',          @() vornperm(Y, Xd, [1 0 0], dims), 'Contrast 1 (row 1 of C) is not estimable from the design X.'
    'no degrees of freedom',  @() vornperm(Y, eye(N), [1 zeros(1, N - 1)], dims), ...
                              'The design leaves no degrees of freedom: Y must have more columns than the rank of X.'
    'NaN in X',               @() vornperm(Y, [X1(1:end - 1); NaN], 1, dims), 'X must hold finite values only.'
    'grid product',           @() vornperm(Y, X1, 1, [4 3 3]), pm
    'grid fraction',          @() vornperm(Y, X1, 1, [4 3 2.5]), pm
    'geom column',            @() vornperm(Y, X1, 1, dims.'), gm
    'geom 2 columns',         @() vornperm(Y, X1, 1, [1 2; 3 4]), gm
    'face vertex',            @() vornperm(Y, X1, 1, [1 2 99; 1 2 3]), 'faces name a vertex that is not in the data.'
    'adjacency size',         @() vornperm(Y, X1, 1, speye(V + 1)), 'The adjacency matrix must be V x V, V being the number of rows of Y.'
    'adjacency asymmetric',   @() vornperm(Y, X1, 1, sparse(1, 2, 1, V, V)), 'The adjacency matrix must be symmetric.'
    'opts not a struct',      @() vornperm(Y, X1, 1, dims, 5), 'opts must be a struct with one element.'
    'unknown option',         @() vornperm(Y, X1, 1, dims, opt('nperm', 5)), 'opts.nperm is not an option of vornperm (see help vornperm).'
    'n_perm 0',               @() vornperm(Y, X1, 1, dims, opt('n_perm', 0)), 'opts.n_perm must be a whole number from 1 to 2147483647.'
    'n_perm 2.5',             @() vornperm(Y, X1, 1, dims, opt('n_perm', 2.5)), 'opts.n_perm must be a whole number from 1 to 2147483647.'
    'scheme',                 @() vornperm(Y, X1, 1, dims, opt('scheme', 'flips')), 'opts.scheme must be ''flip'', ''perm'' or ''both''.'
    'scheme number',          @() vornperm(Y, X1, 1, dims, opt('scheme', 1)), 'opts.scheme must be ''flip'', ''perm'' or ''both''.'
    'E',                      @() vornperm(Y, X1, 1, dims, opt('E', Inf)), 'opts.E must be a finite real number.'
    'H',                      @() vornperm(Y, X1, 1, dims, opt('H', 'two')), 'opts.H must be a finite real number.'
    'tail',                   @() vornperm(Y, X1, 1, dims, opt('tail', 2)), 'opts.tail must be 0, 1 or -1.'
    'mask class',             @() vornperm(Y, X1, 1, dims, opt('mask', ones(V, 1))), 'opts.mask must be a V x 1 logical vector, V being the number of rows of Y.'
    'mask size',              @() vornperm(Y, X1, 1, dims, opt('mask', true(V - 1, 1))), 'opts.mask must be a V x 1 logical vector, V being the number of rows of Y.'
    'seed',                   @() vornperm(Y, X1, 1, dims, opt('seed', -1)), 'opts.seed must be a whole number from 0 to 2^53.'
    'perms shape',            @() vornperm(Y, X1, 1, dims, opt('perms', 3)), 'opts.perms must be [first last], two whole numbers.'
    'perms order',            @() vornperm(Y, X1, 1, dims, opt('perms', [5 3])), 'opts.perms must be [first last], two whole numbers with 1 <= first <= last.'
    'perms beyond',           @() vornperm(Y, X1, 1, dims, opt('perms', [100 200])), 'opts.perms must be [first last] with 1 <= first <= last <= 128, the number of rearrangements.'
    'n_threads',              @() vornperm(Y, X1, 1, dims, opt('n_threads', 0)), 'opts.n_threads must be a whole number from 1 to 256.'
    'progress',               @() vornperm(Y, X1, 1, dims, opt('progress', 'no')), 'opts.progress must be true or false.'
  };
  vt_error_table('vornperm', cases);
  o = struct('n_perm', 60, 'scheme', 'both', 'seed', 5, 'progress', false);
  chunk = @(range, seed) vornperm(single(Y), Xc, C2, dims, setfield(setfield(o, 'perms', range), 'seed', seed));
  a = chunk([1 20], 5);
  bad = a;
  bad = rmfield(bad, 'counts');
  cases = {
    'no argument',            @() vornperm_merge(), 'Usage: res = vornperm_merge(parts)'
    'not a cell',             @() vornperm_merge(a), 'parts must be a cell array of vornperm results.'
    'empty cell',             @() vornperm_merge({}), 'parts must be a cell array of vornperm results.'
    'not a result',           @() vornperm_merge({a, 5}), 'parts{2} is not a vornperm result: a field is missing or has the wrong class or size.'
    'field missing',          @() vornperm_merge({bad}), 'parts{1} is not a vornperm result: a field is missing or has the wrong class or size.'
    'another seed',           @() vornperm_merge({a, chunk([21 60], 6)}), 'Chunk 2 comes from other data, design, settings or seed than chunk 1 (their digests differ).'
    'overlap',                @() vornperm_merge({a, chunk([15 60], 5)}), 'Chunks overlap: rearrangements 15 to 20 are in more than one chunk (chunk 2 among them).'
    'gap',                    @() vornperm_merge({a, chunk([31 60], 5)}), 'Rearrangements 21 to 30 are in no chunk.'
    'end missing',            @() vornperm_merge({a}), 'Rearrangements 21 to 60 are in no chunk.'
  };
  vt_error_table('vornperm_merge', cases);
end
