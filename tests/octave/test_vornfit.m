function test_vornfit()
% vornfit: bit-for-bit against the plain fixed-order reference (ref_resss)
% over sizes and thread counts, NaN handling, and every message.
  usage = 'Usage: ResSS = vornfit(Y, Beta, X [, n_threads])';
  ysingle = 'Y and Beta must be single.';
  xdouble = 'X must be double.';
  brows = 'Beta must have as many rows as Y.';
  xrows = 'X must have as many rows as Y has columns.';
  xcols = 'X must have as many columns as Beta.';
  xsparse = 'X must be a full (not sparse) matrix.';

  randn('state', 2024);
  % {name, M, N, P}
  sizes = {
    'M = 0',            0, 6, 3
    'M = 1',            1, 7, 3
    'M = 4097',         4097, 5, 3
    'M = 5000',         5000, 9, 4
    'N = 0',            10, 0, 3
    'P = 0',            12, 6, 0
    'P = 1',            30, 6, 1
    'M = 9000, P = 6',  9000, 4, 6
  };
  threads = {[], 1, 2, 7, 256};
  for si = 1:size(sizes, 1)
    [M, N, P] = sizes{si, 2:4};
    Y = single(randn(M, N) * 3);
    Beta = single(randn(M, P));
    X = randn(N, P);
    X(rand(N, P) < 0.3) = 0;      % zeros are skipped, not multiplied
    if N * P > 0, X(1) = -0; end
    ref = ref_resss(Y, Beta, X);
    for ti = 1:numel(threads)
      if isempty(threads{ti})
        got = vornfit(Y, Beta, X);
        tn = 'default';
      else
        got = vornfit(Y, Beta, X, threads{ti});
        tn = sprintf('%d', threads{ti});
      end
      vt_check(sprintf('vornfit %s (N = %d, P = %d), n_threads %s', sizes{si, 1}, N, P, tn), ...
               vt_same(got, ref), ref, got);
    end
  end
  vt_check('vornfit M = 0 gives 0x1 double', vt_same(vornfit(zeros(0, 3, 'single'), ...
           zeros(0, 2, 'single'), ones(3, 2)), zeros(0, 1)), zeros(0, 1), ...
           vornfit(zeros(0, 3, 'single'), zeros(0, 2, 'single'), ones(3, 2)));
  Y = single(randn(5, 0));
  vt_check('vornfit N = 0 gives zeros', vt_same(vornfit(Y, single(ones(5, 2)), zeros(0, 2)), zeros(5, 1)), ...
           zeros(5, 1), vornfit(Y, single(ones(5, 2)), zeros(0, 2)));
  Y = single([1 2; -3 0.5]);
  want = sum(double(Y) .^ 2, 2);
  got = vornfit(Y, zeros(2, 0, 'single'), zeros(2, 0));
  vt_check('vornfit P = 0 gives the sum of squares of Y', vt_same(got, want), want, got);
  got = vornfit(single([3 4]), single(1), [1; 2]);
  vt_check('vornfit small case by hand: (3-1)^2 + (4-2)^2 = 8', vt_same(got, 8), 8, got);

  % ---- NaN and Inf ----
  Y = single(randn(6, 5));
  Beta = single(randn(6, 3));
  X = randn(5, 3);
  Xn = X;
  Xn(4, 2) = NaN;
  got = vornfit(Y, Beta, Xn);
  vt_check('vornfit NaN in X makes every row NaN', all(isnan(got)), NaN(6, 1), got);
  Xz = X;
  Xz(:, 2) = 0;
  Xz(3, 2) = -0;
  Bn = Beta;
  Bn(2, 2) = NaN;
  Bn(5, 2) = Inf;
  Bn(1, 2) = -Inf;
  ref = ref_resss(Y, Beta, Xz);
  got = vornfit(Y, Bn, Xz);
  vt_check('vornfit NaN/Inf in Beta skipped where the column of X is zero', vt_same(got, ref), ref, got);
  Bi = Beta;
  Bi(2, 1) = Inf;
  ref = ref_resss(Y, Bi, X);
  got = vornfit(Y, Bi, X);
  vt_check('vornfit Inf in Beta used where X is not zero', vt_same(got, ref) && isinf(got(2)), ref, got);

  % ---- n_threads values: all accepted, same bits ----
  Y = single(randn(5000, 4));
  Beta = single(randn(5000, 2));
  X = randn(4, 2);
  base = vornfit(Y, Beta, X);
  odd = {0, -3, 0.5, 2.9, NaN, Inf, -Inf, 1e12, -1e12, [], zeros(1, 0), true, int8(2), single(2.5)};
  for i = 1:numel(odd)
    got = vornfit(Y, Beta, X, odd{i});
    vt_check(['vornfit n_threads ' vt_show(odd{i}) ' equals the default'], vt_same(got, base), base, got);
  end
  got = vornfit(Y, Beta, X, 2, 'ignored', {});
  vt_check('vornfit arguments after the fourth ignored', vt_same(got, base), base, got);
  got = vornfit(complex(Y, single(1)), complex(Beta, single(2)), complex(X, 3));
  vt_check('vornfit complex inputs: real parts only', vt_same(got, base), base, got);
  keep = {Y .* 1, Beta .* 1, X .* 1};
  vornfit(Y, Beta, X, 3);
  vt_check('vornfit leaves its inputs unchanged', vt_same(Y, keep{1}) && vt_same(Beta, keep{2}) ...
           && vt_same(X, keep{3}));

  % ---- every message ----
  Y = single(ones(4, 3));
  B = single(ones(4, 2));
  X = ones(3, 2);
  cases = {
    'no argument',               @() vornfit(), usage
    'one argument',              @() vornfit(Y), usage
    'two arguments',             @() vornfit(Y, B), usage
    'two arguments, bad Y',      @() vornfit(double(Y), B), usage
    'Y double',                  @() vornfit(double(Y), B, X), ysingle
    'Y int32',                   @() vornfit(int32(Y), B, X), ysingle
    'Y logical',                 @() vornfit(true(4, 3), B, X), ysingle
    'Y cell',                    @() vornfit({1}, B, X), ysingle
    'Beta double',               @() vornfit(Y, double(B), X), ysingle
    'Beta int16',                @() vornfit(Y, int16(B), X), ysingle
    'Y double before X single',  @() vornfit(double(Y), B, single(X)), ysingle
    'X single',                  @() vornfit(Y, B, single(X)), xdouble
    'X int32',                   @() vornfit(Y, B, int32(X)), xdouble
    'X logical',                 @() vornfit(Y, B, true(3, 2)), xdouble
    'X char',                    @() vornfit(Y, B, char(X + 48)), xdouble
    'Beta rows',                 @() vornfit(Y, single(ones(5, 2)), X), brows
    'X rows',                    @() vornfit(Y, B, ones(4, 2)), xrows
    'X columns',                 @() vornfit(Y, B, ones(3, 3)), xcols
    'Beta rows before X rows',   @() vornfit(Y, single(ones(3, 2)), ones(2, 2)), brows
    'X rows before X columns',   @() vornfit(Y, B, ones(2, 5)), xrows
    'X transposed',              @() vornfit(Y, B, ones(2, 3)), xrows
    'sparse X',                  @() vornfit(Y, B, sparse(X)), xsparse
    'cell n_threads',            @() vornfit(Y, B, X, {2}), usage
    'struct n_threads',          @() vornfit(Y, B, X, struct('n', 2)), usage
    'char n_threads',            @() vornfit(Y, B, X, '2'), usage
    'complex n_threads',         @() vornfit(Y, B, X, 2 + 1i), usage
  };
  vt_error_table('vornfit message', cases);
end
