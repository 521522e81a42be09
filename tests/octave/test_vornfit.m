function test_vornfit()
% vornfit: bit-for-bit against the plain fixed-order reference (ref_resss)
% over sizes and thread counts, and NaN handling. Its messages and the
% small cases worked by hand are in the table of cases.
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

end
